/*
 * Builds and launches casts from page or tray requests and routes later stop, switch and code
 * requests to the running one. read_start_args validates the JSON request. start_casting, holding
 * the start lock, checks the closing and running states and turns settings and request into a
 * CastConfig. It then publishes the code sender, stop flag and switch slot in Casting and hands
 * the engine's handle to a detached watcher thread. stop_cast, switch_source and submit_code each
 * take only the mutex of the slot they use, never the start lock.
 */
#include "app/core/casting.hpp"

#include <unistd.h>

#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "app/core/cast_marker.hpp"
#include "app/core/cast_watcher.hpp"
#include "app/core/desktop_commands.hpp"
#include "core/capture/source_lists.hpp"
#include "core/common/signal_stack.hpp"
#include "core/encode/encoder_types.hpp"
#include "core/link/receiver_address.hpp"
#include "core/sender/encoder_choice.hpp"

namespace tovimar::app {

namespace {

// The type named in the invalid-type text when "args" is not an object.
constexpr const char* kStartRecord = "struct StartArgs";

// The engine's encoder byte for the setting's word; nothing for a word it does not know.
std::optional<std::uint8_t> encoder_choice(const std::string& word) {
    // "x264" and "sw" both map to X264; an unknown word gives nothing, which start_casting answers
    // with "unknown encoder".
    if (word == "auto") {
        return kAutomaticEncoder;
    }
    if (word == "amf") {
        return static_cast<std::uint8_t>(Backend::Amf);
    }
    if (word == "nvenc") {
        return static_cast<std::uint8_t>(Backend::Nvenc);
    }
    if (word == "qsv") {
        return static_cast<std::uint8_t>(Backend::Qsv);
    }
    if (word == "x264" || word == "sw") {
        return static_cast<std::uint8_t>(Backend::X264);
    }
    return std::nullopt;
}

// Every word but "auto" and "h265", unknown ones included, falls back to H.264 only.
CodecPreference codec_preference(const std::string& word) {
    if (word == "auto") {
        return CodecPreference::Automatic;
    }
    if (word == "h265") {
        return CodecPreference::H265Preferred;
    }
    return CodecPreference::H264Only;
}

// A monitor source for the index text. An index beyond the capture's range names no monitor
// (it must not wrap around onto another one).
MonitorSource monitor_source(std::string_view text) {
    const std::uint64_t index = monitor_index_from_text(text);
    // Example: 4294967296 would wrap to 0 under a plain cast and pick the first monitor; clamped,
    // it becomes 4294967295.
    return MonitorSource{index > std::numeric_limits<std::uint32_t>::max()
                             ? std::numeric_limits<std::uint32_t>::max()
                             : static_cast<std::uint32_t>(index)};
}

bool is_valid_utf8_text(std::string_view text) {
    return is_valid_utf8(text);
}

}  // namespace

Result<StartArgs, std::string> read_start_args(const CommandArgs& args) {
    auto raw = args.value("args");
    if (!raw) {
        return unexpected(raw.error());
    }
    const Json& record = *raw;
    if (!record.is_object()) {
        return unexpected(args.invalid("args", invalid_type_reason(record, kStartRecord)));
    }
    StartArgs start;
    // One flag per field, indexed as in the required list below; password is marked seen even when
    // null, but its entry there is nullptr, so it is never required.
    bool seen[6] = {};
    // Members are checked in the order they stand in the request, then the missing ones.
    for (auto it = record.begin(); it != record.end(); ++it) {
        const std::string& key = it.key();
        const Json& value = it.value();
        // Made per member so it captures the current value; a non-string fails with the shell's
        // invalid-type text, otherwise the field is stored and marked seen.
        auto expect_text = [&](std::string& into, int index) -> Result<void, std::string> {
            if (!value.is_string()) {
                return unexpected(args.invalid("args", invalid_type_reason(value, "a string")));
            }
            into = value.get<std::string>();
            seen[index] = true;
            return {};
        };
        Result<void, std::string> read;
        if (key == "id") {
            read = expect_text(start.id, 0);
        } else if (key == "ip") {
            read = expect_text(start.ip, 1);
        } else if (key == "port") {
            // is_number_integer holds for signed and unsigned values, so a negative one is caught
            // by the int64 test before get<uint64_t> could wrap it; e.g. 8009 is stored, -1 or
            // 70000 fail with "expected u16", and 8009.5 fails as the wrong type.
            if (value.is_number_unsigned() || value.is_number_integer()) {
                const bool negative = value.is_number_integer() && value.get<std::int64_t>() < 0;
                if (negative || value.get<std::uint64_t>() > 65535) {
                    read = unexpected(args.invalid(
                        "args", "invalid value: " + json_type_phrase(value) + ", expected u16"));
                } else {
                    start.port = static_cast<std::uint16_t>(value.get<std::uint64_t>());
                    seen[2] = true;
                }
            } else {
                read = unexpected(args.invalid("args", invalid_type_reason(value, "u16")));
            }
        } else if (key == "password") {
            if (value.is_null()) {
                start.password.reset();
            } else if (value.is_string()) {
                start.password = value.get<std::string>();
            } else {
                read = unexpected(args.invalid("args", invalid_type_reason(value, "a string")));
            }
            seen[3] = true;
        } else if (key == "kind") {
            read = expect_text(start.kind, 4);
        } else if (key == "value") {
            read = expect_text(start.value, 5);
        }
        // Unrecognised keys leave read untouched and are skipped; the first failing member ends
        // the scan with its error.
        if (!read) {
            return unexpected(std::move(read).error());
        }
    }
    const char* required[] = {"id", "ip", "port", nullptr, "kind", "value"};
    for (int i = 0; i < 6; ++i) {
        if (required[i] != nullptr && !seen[i]) {
            return unexpected(
                args.invalid("args", std::string("missing field `") + required[i] + "`"));
        }
    }
    return start;
}

std::uint64_t monitor_index_from_text(std::string_view text) {
    // Example: "+12" gives 12, while "", "+" alone, "1a" or a value past 64 bits all give 0.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return 0;
    }
    std::uint64_t index = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return 0;
        }
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying: for index 1844674407370955161, digit 6 gives (max-6)/10 =
        // 1844674407370955160, which the index exceeds, so 0 is returned; digit 5 passes and
        // yields exactly the maximum.
        if (index > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return 0;
        }
        index = index * 10 + digit;
    }
    return index;
}

// Any kind other than "window" is read as a monitor index, so an unknown kind casts a monitor.
CaptureSource source_from_request(const std::string& kind, const std::string& value) {
    if (kind == "window") {
        return WindowSource{value};
    }
    return monitor_source(value);
}

std::string sender_name() {
    // COMPUTERNAME wins when set, non-empty and valid UTF-8; gethostname gets one byte less than
    // the zeroed buffer, so the last byte keeps even a truncated name terminated.
    if (const char* name = std::getenv("COMPUTERNAME");
        name != nullptr && *name != '\0' && is_valid_utf8_text(name)) {
        return name;
    }
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' && is_valid_utf8_text(host)) {
        return host;
    }
    return "Computer";
}

Result<void, std::string> start_casting(const AppHandle& app, StartArgs args,
                                        StartedBy started_by) {
    // One snapshot of the settings serves the whole start, even if the user changes them
    // meanwhile.
    const Settings settings = app->settings.copy();

    // One start at a time, from the check until the slots hold the new cast.
    std::lock_guard start_lock(app->casting.start);
    // Quitting takes this lock after setting the flag: a start either comes before (and its cast
    // is stopped by the quit) or sees the flag.
    if (app->closing.requested()) {
        return unexpected(std::string(kAppClosingText));
    }
    if (app->casting.running()) {
        return unexpected(std::string("already casting"));
    }
    const CaptureSource source = source_from_request(args.kind, args.value);
    // Encoder, address and folder are all checked before anything is logged, marked or published,
    // so a refused start leaves none of these behind.
    const std::optional<std::uint8_t> encoder = encoder_choice(settings.encoder);
    if (!encoder) {
        return unexpected(std::string("unknown encoder"));
    }
    const auto address = parse_receiver_address(args.ip);
    if (!address) {
        // An address whose interface is wrong says which, after the usual words.
        return unexpected(address.error().fault == ReceiverAddressFault::BadZone
                              ? "bad address: " + address.error().text
                              : std::string("bad address"));
    }
    if (!app->folders.app_data) {
        return unexpected(app->folders.app_data.error());
    }
    const std::filesystem::path folder = *app->folders.app_data;

    CastConfig config;
    config.sender_name = sender_name();
    config.config_dir = folder;
    config.share_token_file = folder / kScreencastTokenName;
    config.receiver_id = args.id;
    if (args.password && !args.password->empty()) {
        config.password = args.password;
    }
    config.source = source;
    config.receiver_addr = asio::ip::tcp::endpoint(*address, args.port);
    config.max_width = 1920;
    config.max_height = 1080;
    config.fps = settings.fps;
    // Example: a setting of 12 gives 12000000 bits per second.
    config.bitrate = static_cast<std::uint32_t>(settings.bitrate_mbps * 1'000'000ULL);
    config.send_audio = settings.send_audio;
    config.codec = codec_preference(settings.video_format);
    config.encoder = *encoder;
    // When set, the hook sees the finished configuration and may change any field before the
    // engine receives it.
    if (app->engine.adjust_cast_config) {
        app->engine.adjust_cast_config(config);
    }

    // The sender is published before the engine starts, so a code submitted as soon as the
    // receiver asks reaches this cast; the receiving end stays with the code callback.
    auto [code_tx, code_rx] = CodeChannel::make();
    {
        std::lock_guard lock(app->casting.code_mutex);
        app->casting.code_tx = code_tx;
    }
    StatusCallback on_status = make_status_callback(app, settings.minimize_on_cast);
    const std::chrono::milliseconds code_wait = app->engine.code_wait;
    // Each request waits up to code_wait; stop_cast and a submit without a code both send an empty
    // value that ends the wait early.
    CodeCallback on_code = [code_rx = code_rx, code_wait](const std::string&) {
        // The user reads the code on the receiver's screen; ours is not shown anywhere.
        return code_rx->wait(code_wait);
    };

    const bool window = args.kind == "window";
    log_line(*app, "start: " + args.ip + ":" + std::to_string(args.port) + " " + args.kind + " " +
                       std::to_string(settings.fps) + "fps " +
                       std::to_string(settings.bitrate_mbps) + "Mbit/s " + settings.encoder + " " +
                       (window ? std::string() : args.value));
    set_casting_marker(folder, true);
    if (const auto& count = app->services.count_usage) {
        count(window ? "cast.window" : "cast.screen");
        count(settings.fps == 60 ? "fps.60" : "fps.30");
        // Example: 8 counts bitrate.6to11, 12 counts bitrate.12plus and 5 counts bitrate.under6;
        // any fps other than 60 counts fps.30.
        count(settings.bitrate_mbps >= 12  ? "bitrate.12plus"
              : settings.bitrate_mbps >= 6 ? "bitrate.6to11"
                                           : "bitrate.under6");
        count(settings.send_audio ? "sound.on" : "sound.off");
    }

    CastHandle handle =
        app->engine.start_engine(std::move(config), std::move(on_status), std::move(on_code));
    // Records exactly what this cast puts into Casting, so clear_cast_slots later empties only
    // slots a newer cast has not replaced.
    CastIdentity own{handle.stop, handle.switch_slot, code_tx.get()};
    {
        std::lock_guard lock(app->casting.stop_mutex);
        app->casting.stop = handle.stop;
    }
    {
        std::lock_guard lock(app->casting.switch_mutex);
        app->casting.switch_slot = handle.switch_slot;
    }
    code_tx.reset();  // `Casting` keeps the only sending end
    // Counted before the thread exists so no running watcher goes uncounted; the catch below
    // undoes the count.
    app->watcher_started();
    try {
        // Detached: the watcher is tracked only through watcher_started and watcher_finished, and
        // it holds its own copy of the app handle.
        std::thread([app, handle = std::move(handle), own,
                     by_tray = started_by == StartedBy::Tray]() mutable {
            const ThreadSignalStack signal_stack;
            watch_cast(app, std::move(handle), own, by_tray);
        }).detach();
    } catch (const std::system_error&) {
        // Nobody would ever learn the cast's end: stop it now, and say so.
        app->watcher_finished();
        // Undoes what this start set up: the cast is told to stop, its slots are cleared and the
        // marker removed.
        request_stop(own.stop);
        clear_cast_slots(*app, own);
        set_casting_marker(folder, false);
        return unexpected(std::string("failed to spawn thread"));
    }
    return {};
}

void stop_cast(AppContext& app) {
    {
        std::lock_guard lock(app.casting.stop_mutex);
        // The stop is requested and stop_mutex released before code_mutex is taken, so the two
        // locks are never held together.
        if (app.casting.stop) {
            request_stop(app.casting.stop);
        }
    }
    std::lock_guard lock(app.casting.code_mutex);
    if (app.casting.code_tx) {
        // Sending an empty value ends a pairing-code wait the engine may be blocked in, so the
        // stop need not wait for code_wait to run out.
        app.casting.code_tx->send(std::nullopt);
    }
}

Result<void, std::string> switch_source(AppContext& app, const std::string& kind,
                                        const std::string& value) {
    CaptureSource source;
    if (kind == "window") {
        // An empty title part is refused, while monitor text never is: text that is not a number
        // becomes index 0.
        if (value.empty()) {
            return unexpected(std::string("no window named"));
        }
        source = WindowSource{value};
    } else if (kind == "ask") {
        // Where the system picks the source, the person chooses anew; elsewhere the first screen.
        source = MonitorSource{0, true};
    } else {
        source = monitor_source(value);
    }
    std::lock_guard lock(app.casting.switch_mutex);
    // The slot is checked and used under one lock, so clear_cast_slots cannot empty it in between.
    if (!app.casting.switch_slot) {
        return unexpected(std::string("no cast is running"));
    }
    request_switch(app.casting.switch_slot, std::move(source));
    return {};
}

void submit_code(AppContext& app, const std::optional<std::string>& code) {
    std::lock_guard lock(app.casting.code_mutex);
    // With no sender, as when no cast is running, the code is dropped without error; a typed code
    // is trimmed before sending.
    if (!app.casting.code_tx) {
        return;
    }
    if (code) {
        app.casting.code_tx->send(trim_title(*code));
    } else {
        app.casting.code_tx->send(std::nullopt);
    }
}

}  // namespace tovimar::app

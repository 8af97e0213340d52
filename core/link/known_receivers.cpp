/*
 * Keeps each receiver's pinned key in one JSON object file. parse_store turns the file's text into
 * a map of bare legacy fingerprint strings and fp/name/seen entries, and rejects the whole text if
 * any entry is malformed; known_receivers_text turns the map back into two-space indented text.
 * Loading and reloading go through read_entries, which turns every read or parse failure into an
 * empty map. Saves and updates first take a lock file beside the store, creating the folder if
 * needed, then write through replace_file. update_known_receivers rereads the file under that lock
 * before applying its change, so separate copies do not drop each other's entries.
 */
#include "core/link/known_receivers.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <nlohmann/json.hpp>

#include "core/common/file_lock.hpp"
#include "core/link/display_text.hpp"

namespace tovimar {
namespace {

using nlohmann::json;

// Indentation of the file: two spaces a level.
constexpr int kFileIndent = 2;
// Hex digits of a stored fingerprint.
constexpr std::size_t kFingerprintDigits = 64;

// Parses the file's text; nothing when any part of it is not a valid store.
std::optional<std::map<std::string, KnownEntry>> parse_store(const std::string& text) {
    // Each of "fp", "name" and "seen" must appear once in an entry; the parser would silently keep
    // the last of duplicated members, so they are counted while parsing.
    std::vector<std::set<std::string>> open_objects;
    // Set by the callback and checked only after parsing ends, because the callback lets parsing
    // run to the end.
    bool duplicate = false;
    const auto watch = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
                // Every object at any depth gets its own key set, so each object_end pops the set
                // that belongs to it.
                open_objects.emplace_back();
                break;
            case json::parse_event_t::object_end:
                if (!open_objects.empty()) {
                    open_objects.pop_back();
                }
                break;
            case json::parse_event_t::key:
                // A size of 2 means the key belongs to an entry object directly inside the
                // top-level object. Keys of the top-level object, or of objects nested inside an
                // entry, are not counted. Example: in {"a": {"seen": 1, "seen": 2}} the second
                // insert of "seen" fails.
                if (open_objects.size() == 2 && parsed.is_string()) {
                    const auto& name = parsed.get_ref<const std::string&>();
                    if ((name == "fp" || name == "name" || name == "seen") &&
                        !open_objects.back().insert(name).second) {
                        duplicate = true;
                    }
                }
                break;
            default:
                break;
        }
        // Returning true keeps every value, so the callback only watches and never filters.
        return true;
    };
    // With exceptions off, text that is not valid JSON, such as a trailing comma or bytes that are
    // not UTF-8, gives a discarded value. That value is not an object, so the store is rejected.
    const json document = json::parse(text, watch, /*allow_exceptions=*/false);
    if (duplicate || !document.is_object()) {
        return std::nullopt;
    }
    std::map<std::string, KnownEntry> receivers;
    for (const auto& [id, value] : document.items()) {
        // A bare string is kept as a LegacyEntry whatever its content; its length and hex digits
        // are checked only by pinned_fingerprint.
        if (value.is_string()) {
            receivers.emplace(id, LegacyEntry{value.get<std::string>()});
            continue;
        }
        // Any other kind of value, such as a number, array or null, rejects the whole file, not
        // just this entry.
        if (!value.is_object()) {
            return std::nullopt;
        }
        const auto fp = value.find("fp");
        const auto name = value.find("name");
        const auto seen = value.find("seen");
        // Members other than these three, such as "extra", are ignored. seen must be an integer,
        // so 1.5 or "1" fail, and a negative signed value fails.
        if (fp == value.end() || !fp->is_string() || name == value.end() || !name->is_string() ||
            seen == value.end() || !seen->is_number_integer() ||
            (seen->is_number_integer() && !seen->is_number_unsigned() &&
             seen->get<std::int64_t>() < 0)) {
            return std::nullopt;
        }
        // A non-negative value may be held as either signed or unsigned, so both forms are read
        // into the uint64.
        const std::uint64_t seconds = seen->is_number_unsigned()
                                          ? seen->get<std::uint64_t>()
                                          : static_cast<std::uint64_t>(seen->get<std::int64_t>());
        // Names stored before they were cleaned on arrival are cleaned here, so that none is shown
        // raw, and the next save keeps the cleaned one.
        receivers.emplace(id,
                          Known{fp->get<std::string>(),
                                clean_receiver_name(name->get_ref<const std::string&>()), seconds});
    }
    return receivers;
}

// Clamps a clock set before 1970 to zero, so the cast cannot wrap to a huge value.
std::uint64_t seconds_since_1970() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

const std::string& fingerprint_text(const KnownEntry& entry) {
    // Both alternatives have an fp member, so one generic lambda serves either.
    return std::visit([](const auto& e) -> const std::string& { return e.fp; }, entry);
}

// The file's entries; a missing, unreadable or damaged file gives none.
std::map<std::string, KnownEntry> read_entries(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    // A missing or unopenable file gives an empty store.
    if (!file) {
        return {};
    }
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    // Reading to the end sets eof and fail, which is normal; only bad() marks a real read failure.
    if (file.bad()) {
        return {};
    }
    auto receivers = parse_store(text);
    // Damaged text gives an empty map, and the file itself stays as it is until the next save.
    return receivers ? std::move(*receivers) : std::map<std::string, KnownEntry>{};
}

LinkResult<void> create_folder_of(const std::filesystem::path& path) {
    std::error_code error;
    // A bare file name has an empty parent, so nothing is created.
    if (const auto folder = path.parent_path(); !folder.empty()) {
        // Folders that already exist are no error. This fails when a path component is a regular
        // file.
        std::filesystem::create_directories(folder, error);
        if (error) {
            return unexpected(network_error_from_io(error));
        }
    }
    return {};
}

LinkResult<FileLock> lock_store(const KnownReceivers& store) {
    if (auto made = create_folder_of(store.path); !made) {
        return unexpected(std::move(made).error());
    }
    // The lock file sits in the store's folder, so the folder has to be made first.
    auto lock = FileLock::acquire(known_receivers_lock_path(store));
    if (!lock) {
        return unexpected(network_error_from_io(lock.error()));
    }
    // The caller keeps this lock alive while it writes; the lock is released when the result is
    // destroyed.
    return std::move(lock).value();
}

// Writes the copy; the caller holds the lock.
LinkResult<void> write_store(const KnownReceivers& store, const BeforeRename& before_rename) {
    const std::string text = known_receivers_text(store);
    // A true error value means the write or the rename failed; before_rename is passed through
    // unchanged.
    if (const auto error = replace_file(store.path, text, kPublicFileMode, before_rename)) {
        return unexpected(network_error_from_io(error));
    }
    return {};
}

}  // namespace

KnownReceivers load_known_receivers(const std::filesystem::path& folder) {
    KnownReceivers store{folder / kKnownReceiversFileName, {}};
    store.receivers = read_entries(store.path);
    return store;
}

void reload_known_receivers(KnownReceivers& store) {
    // Any unsaved changes in the copy are discarded.
    store.receivers = read_entries(store.path);
}

std::filesystem::path known_receivers_lock_path(const KnownReceivers& store) {
    auto path = store.path;
    // += appends to the file name instead of adding a path component, giving receivers.json.lock.
    path += ".lock";
    return path;
}

std::string known_receivers_text(const KnownReceivers& store) {
    // An empty store dumps as "{}".
    json document = json::object();
    for (const auto& [id, entry] : store.receivers) {
        if (const auto* legacy = std::get_if<LegacyEntry>(&entry)) {
            document[id] = legacy->fp;
        } else {
            const auto& known = std::get<Known>(entry);
            // The library keeps members in byte order, which is the file's order fp, name, seen.
            document[id] = json{{"fp", known.fp}, {"name", known.name}, {"seen", known.seen}};
        }
    }
    // The output has no final newline. ensure_ascii false keeps names as raw UTF-8, and replace
    // substitutes invalid bytes instead of throwing.
    return document.dump(kFileIndent, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
}

LinkResult<void> save_known_receivers(const KnownReceivers& store,
                                      const BeforeRename& before_rename) {
    // Takes the lock but does not reread the file, so this copy overwrites what the file holds.
    auto lock = lock_store(store);
    if (!lock) {
        return unexpected(std::move(lock).error());
    }
    return write_store(store, before_rename);
}

LinkResult<void> update_known_receivers(KnownReceivers& store,
                                        const std::function<void(KnownReceivers&)>& change) {
    auto lock = lock_store(store);
    if (!lock) {
        // If the lock cannot be taken, the change still applies to the caller's copy without a
        // reload, nothing is written, and the lock error is returned.
        change(store);
        return unexpected(std::move(lock).error());
    }
    // Rereading under the lock keeps entries that others wrote after this copy was loaded; the
    // order reload, change, write is what makes that hold.
    reload_known_receivers(store);
    change(store);
    return write_store(store, {});
}

std::optional<Fingerprint> pinned_fingerprint(const KnownReceivers& store, const std::string& id) {
    const auto found = store.receivers.find(id);
    if (found == store.receivers.end()) {
        return std::nullopt;
    }
    const std::string& text = fingerprint_text(found->second);
    // The length counts bytes: 62 'a' plus a two-byte é is 64 bytes, so it passes here and fails
    // in the decoder.
    if (text.size() != kFingerprintDigits) {
        return std::nullopt;
    }
    // Either case; the text stops at a zero byte, so an embedded one decodes to fewer bytes.
    Fingerprint fingerprint{};
    std::size_t decoded = 0;
    // The mark and pop throw away whatever the decoder queues in the OpenSSL error stack on a bad
    // digit.
    ERR_set_mark();
    const bool ok = OPENSSL_hexstr2buf_ex(fingerprint.data(), fingerprint.size(), &decoded,
                                          text.c_str(), '\0') == 1;
    ERR_pop_to_mark();  // a bad digit is no error of the caller's
    // 63 valid digits followed by a bad one, or fewer decoded bytes, leave decoded below 32 or ok
    // false.
    if (!ok || decoded != fingerprint.size()) {
        return std::nullopt;
    }
    return fingerprint;
}

LinkResult<void> remember_receiver(KnownReceivers& store, const std::string& id,
                                   const Fingerprint& fingerprint, const std::string& name) {
    return update_known_receivers(store, [&](KnownReceivers& current) {
        // Only a Known entry has a name; remembering over a LegacyEntry with an empty name stores
        // "".
        std::string previous_name;
        if (const auto found = current.receivers.find(id); found != current.receivers.end()) {
            if (const auto* known = std::get_if<Known>(&found->second)) {
                previous_name = known->name;
            }
        }
        Known entry;
        push_hex(entry.fp, fingerprint);
        entry.name = name.empty() ? previous_name : name;
        // seen is refreshed on every remember, which moves the receiver to the front of the list.
        entry.seen = seconds_since_1970();
        // insert_or_assign also turns a legacy entry into a Known one.
        current.receivers.insert_or_assign(id, std::move(entry));
    });
}

std::vector<PairedReceiver> list_known_receivers(const KnownReceivers& store) {
    std::vector<PairedReceiver> list;
    for (const auto& [id, entry] : store.receivers) {
        if (const auto* known = std::get_if<Known>(&entry)) {
            list.push_back({id, known->name, known->seen});
        } else {
            // Legacy entries list with an empty name and seen 0, so they sort after every timed
            // entry.
            list.push_back({id, "", 0});
        }
    }
    // std::string compares as unsigned bytes (char_traits<char>::compare), the order asked for.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        if (a.seen != b.seen) {
            return a.seen > b.seen;
        }
        if (a.name != b.name) {
            return a.name < b.name;
        }
        return a.id < b.id;
    });
    return list;
}

LinkResult<void> forget_known_receiver(KnownReceivers& store, const std::string& id) {
    // Even when the id is absent, the update rewrites the file with the cleaned names.
    return update_known_receivers(store,
                                  [&](KnownReceivers& current) { current.receivers.erase(id); });
}

}  // namespace tovimar

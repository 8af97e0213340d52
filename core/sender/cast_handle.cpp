#include "core/sender/cast_handle.hpp"

#include "core/sender/cast_error.hpp"
#include "core/sender/cast_run.hpp"
#include "core/sender/code_prompt.hpp"
#include "core/sender/engine_thread.hpp"

namespace tovimar {

namespace {

// The body of "tovimar-cast": a failure before Casting is the result; after Casting the supervisor
// has delivered it. This thread keeps its own sender until it ends, so the channel closes only when
// both this thread and the supervisor are done.
void cast_thread_main(CastConfig config, StatusCallback on_status, CodeCallback on_code,
                      StopFlag stop, SwitchSlot switch_slot, CastResultChannel::Sender result,
                      CastPlatform platform) {
    CastResultChannel::Sender own = result;
    // Outlives run_cast: a question that a stop cut short is joined only after the result has
    // gone out, since the application stops waiting for the user once it has the result. The link
    // shares it: when the receiver goes away while the user is asked, the link's thread that asks
    // may still be in it after the cast has ended, and then the last of the two lets it go.
    auto prompt = std::make_shared<CodePrompt>(
        std::move(on_code), [stop] { return stop->load(); }, config.timings.connect_stop_poll);
    CodeCallback ask = [prompt](const std::string& code) { return prompt->ask(code); };
    Result<void, CastError> ran =
        run_cast(std::move(config), std::move(on_status), std::move(ask), std::move(stop),
                 std::move(switch_slot), std::move(result), std::move(platform));
    if (!ran) {
        own.send(CastResult(unexpected(std::move(ran).error())));
    }
    own.release();
}

}  // namespace

CastHandle start_cast_thread(CastConfig config, StatusCallback on_status, CodeCallback on_code) {
    return start_cast_thread(std::move(config), std::move(on_status), std::move(on_code),
                             CastPlatform{});
}

CastHandle start_cast_thread(CastConfig config, StatusCallback on_status, CodeCallback on_code,
                             CastPlatform platform) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto switch_slot = std::make_shared<SwitchRequest>();
    auto [sender, receiver] = CastResultChannel::make();
    CastHandle handle{std::move(receiver), stop, switch_slot, config.timings.finish_grace};
    try {
        std::thread thread = spawn_engine_thread(
            "tovimar-cast", [config = std::move(config), on_status = std::move(on_status),
                             on_code = std::move(on_code), stop, switch_slot,
                             sender = std::move(sender), platform = std::move(platform)]() mutable {
                cast_thread_main(std::move(config), std::move(on_status), std::move(on_code), stop,
                                 switch_slot, std::move(sender), std::move(platform));
            });
        thread.detach();  // nobody joins it: join_cast_thread waits on the result channel
    } catch (const BrokenInvariant& error) {
        // No cast thread: the sender went with the failed start, so the result reads as a crash.
        run_guarded("tovimar-cast", [&] { throw error; });
    }
    return handle;
}

void request_stop(const StopFlag& stop) {
    stop->exchange(true);
}

void request_switch(const SwitchSlot& slot, CaptureSource source) {
    std::lock_guard lock(slot->mutex);
    slot->source = std::move(source);
}

CastResult join_cast_thread(CastHandle handle) {
    std::optional<CastResult> result = handle.result_rx.receive();
    // The result may come a moment before the engine's threads have let go of everything; give
    // them that moment so that no thread of this cast outlives the call.
    handle.result_rx.wait_closed(handle.finish_grace);
    if (!result) {
        return unexpected(make_cast_error("other", kCastThreadCrashed));
    }
    return std::move(*result);
}

}  // namespace tovimar

/*
 * Implements the guard that every engine thread runs in. run_guarded catches whatever escapes the
 * body and passes its text to record_crash. record_crash writes the text to standard error, then
 * hands it to the recorder installed by set_engine_crash_recorder, under one process-wide mutex.
 * The mutex and the recorder are function-local statics, so they are built on first use.
 */
#include "core/sender/engine_thread.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <mutex>

namespace tovimar {

namespace {

std::mutex& recorder_mutex() {
    static std::mutex mutex;
    return mutex;
}

CrashRecorder& recorder() {
    static CrashRecorder recorder;
    return recorder;
}

void record_crash(const char* thread_name, const std::string& what) noexcept {
    try {
        std::string text = std::string("thread '") + thread_name + "' stopped: " + what;
        std::fprintf(stderr, "%s\n", text.c_str());
        std::lock_guard lock(recorder_mutex());
        // An empty recorder (the default) is skipped, and the text then reaches only standard
        // error.
        if (recorder()) {
            recorder()(text);
        }
    } catch (...) {
        // Nothing more can be done for the report; the thread still ends quietly.
    }
}

}  // namespace

void broken_invariant(const std::string& what) {
    throw BrokenInvariant(what);
}

void set_engine_crash_recorder(CrashRecorder new_recorder) {
    std::lock_guard lock(recorder_mutex());
    recorder() = std::move(new_recorder);
}

bool run_guarded(const char* thread_name, const std::function<void()>& body) noexcept {
    try {
        body();
        return true;
    } catch (const std::exception& error) {
        record_crash(thread_name, error.what());
    } catch (...) {
        record_crash(thread_name, "an unknown exception");
    }
    // Reached only after one of the catch blocks has recorded the crash.
    return false;
}

void name_this_thread(const char* thread_name) {
    pthread_setname_np(pthread_self(), thread_name);
}

}  // namespace tovimar

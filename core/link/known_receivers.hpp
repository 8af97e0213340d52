// KnownReceivers: the receivers that admitted this sender, and the key each one showed then.
//
// The stored fingerprint pins a receiver's key: the next connection to the same receiver id is
// refused when the receiver shows another key. The store is one JSON file, "receivers.json", read
// whole and written whole; every caller loads its own copy.
//
// What it promises:
// - Loading never fails: a missing or damaged file is an empty store (and is not touched until the
//   next save).
// - A save replaces the file atomically (temporary file, then rename), so a crash mid-save leaves
//   the previous pins whole.
// - The file keeps its established format, including the older entries that are a bare
//   fingerprint string, which are written back as they were.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/common/replace_file.hpp"
#include "core/link/identity.hpp"
#include "core/link/link_error.hpp"

namespace tovimar {

inline constexpr const char* kKnownReceiversFileName = "receivers.json";

// A paired receiver as stored: its key fingerprint (64 lower-case hex digits), its name as it gave
// it at admission, and the time of the last admission in seconds since 1970 (UTC).
struct Known {
    std::string fp;
    std::string name;
    std::uint64_t seen = 0;
    bool operator==(const Known&) const = default;
};

// The older form of an entry: the fingerprint text alone, without name or time.
struct LegacyEntry {
    std::string fp;
    bool operator==(const LegacyEntry&) const = default;
};

using KnownEntry = std::variant<LegacyEntry, Known>;

// One loaded copy of the store.
struct KnownReceivers {
    std::filesystem::path path;                   // <folder>/receivers.json
    std::map<std::string, KnownEntry> receivers;  // by receiver id
};

// The list form of a paired receiver, for the page and the diagnostics view.
struct PairedReceiver {
    std::string id;
    std::string name;
    std::uint64_t seen = 0;
    bool operator==(const PairedReceiver&) const = default;
};

KnownReceivers load_known_receivers(const std::filesystem::path& folder);

// Replaces the copy with the file's current content (a long-running caller, before it relies on a
// pin again).
void reload_known_receivers(KnownReceivers& store);

// Writes the whole copy (two-space indented JSON, no final newline) under the store's lock; this
// copy wins over whatever the file held. before_rename is for tests.
LinkResult<void> save_known_receivers(const KnownReceivers& store,
                                      const BeforeRename& before_rename = {});

// Under the store's lock: reads the file afresh, applies change to it and writes it back. The
// caller's copy becomes the changed content, also when the write fails (the error is returned).
LinkResult<void> update_known_receivers(KnownReceivers& store,
                                        const std::function<void(KnownReceivers&)>& change);

// The lock file that guards the store's changes.
std::filesystem::path known_receivers_lock_path(const KnownReceivers& store);

// The fingerprint pinned for the id, or nothing when there is no entry or its text is not exactly
// 64 hexadecimal digits (such an entry counts as not paired).
std::optional<Fingerprint> pinned_fingerprint(const KnownReceivers& store, const std::string& id);

// Stores (or refreshes) the receiver with the key it showed now; an empty name keeps the name
// stored before. A locked update: every other receiver stays as the file has it now.
LinkResult<void> remember_receiver(KnownReceivers& store, const std::string& id,
                                   const Fingerprint& fingerprint, const std::string& name);

// All entries, the most recently seen first, then by name and by id (byte order).
std::vector<PairedReceiver> list_known_receivers(const KnownReceivers& store);

// Removes the id (if present) and saves the store in any case. A locked update, as remember.
LinkResult<void> forget_known_receiver(KnownReceivers& store, const std::string& id);

// The file's text for a store, exactly as save writes it.
std::string known_receivers_text(const KnownReceivers& store);

}  // namespace tovimar

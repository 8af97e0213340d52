/*
 * Turns latency lists into nearest-rank percentile figures, keeps a RunSummary as JSON and reads
 * it back, and renders a set of runs as Markdown tables. Reading goes through `member`,
 * `figures_from`, `optional_from` and `stages_from`, which put a default or nothing in place of a
 * missing or mistyped member, so any JSON value yields a summary. comparison_table groups runs by
 * (content, fps) in std::map, so rows come out in that key's order. It pairs our X11 cast with the
 * ffmpeg run, then appends per-run details, the Wayland table, the stage table and the notes. A
 * missing value shows as "–" and paired cells read "ours / theirs".
 */
#include "bench/cast_latency/run_summary.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <tuple>
#include <type_traits>

namespace tovimar::cast_latency {

namespace {

// Binary megabytes (MiB): peak RSS in bytes is divided by this, so 50 << 20 bytes shows as 50.
constexpr double kBytesPerMegabyte = 1024.0 * 1024.0;

// Needs `sorted` ascending and non-empty. The rank is ceil(fraction × n), kept within 1..n, and
// then made zero-based. For n = 4: p50 gives ceil(2.0) = 2, so sorted[1], and p95 gives ceil(3.8)
// = 4, so sorted[3]. The clamp keeps a tiny fraction from reaching rank 0.
double nearest_rank(const std::vector<double>& sorted, double fraction) {
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * sorted.size()));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// Formats with printf rounding of the binary value, so 8.25 prints as "8.2" at one decimal. Text
// longer than the buffer is cut short by snprintf.
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// "ours / ffmpeg (0.52×)"; a missing side reads "–", and the ratio is left out then.
std::string side_by_side(std::optional<double> ours, std::optional<double> theirs, int decimals) {
    const auto show = [&](std::optional<double> value) {
        return value ? fixed(*value, decimals) : std::string("–");
    };
    std::string cell = show(ours) + " / " + show(theirs);
    // The ratio needs both sides and a positive denominator, so it never divides by zero. For
    // example, 10 against 20 appends " (0.50×)".
    if (ours && theirs && *theirs > 0) {
        cell += " (" + fixed(*ours / *theirs, 2) + "×)";
    }
    return cell;
}

// "p50 / p95" to one decimal, or "–" when the run has no such figures.
std::string p50_p95(const std::optional<LatencyFigures>& figures) {
    return figures ? fixed(figures->p50_ms, 1) + " / " + fixed(figures->p95_ms, 1)
                   : std::string("–");
}

// "delivered/drawn", such as "590/600", or "–" for a run that is absent from a row.
std::string delivered_text(const RunSummary* run) {
    if (!run) {
        return "–";
    }
    return std::to_string(run->delivered) + "/" + std::to_string(run->drawn);
}

// A member of the type asked for, or the fallback (a missing or mistyped member never throws).
template <class T>
T member(const nlohmann::json& json, const char* name, T fallback) {
    // For a std::string request the member must be a JSON string; for any other T it must be a
    // JSON number. So {"fps":"sixty"} falls back rather than throwing.
    const auto found = json.find(name);
    if (found == json.end()) {
        return fallback;
    }
    if constexpr (std::is_same_v<T, std::string>) {
        return found->is_string() ? found->template get<std::string>() : fallback;
    } else {
        return found->is_number() ? found->template get<T>() : fallback;
    }
}

// JSON null stands for "no figures", which figures_from turns back into nullopt.
nlohmann::json figures_json(const std::optional<LatencyFigures>& figures) {
    if (!figures) {
        return nullptr;
    }
    return {{"p50_ms", figures->p50_ms},
            {"p95_ms", figures->p95_ms},
            {"p99_ms", figures->p99_ms},
            {"max_ms", figures->max_ms}};
}

// A null, missing or non-object value gives nullopt. An object with some members missing still
// gives figures, with 0 for those members.
std::optional<LatencyFigures> figures_from(const nlohmann::json& json) {
    if (!json.is_object()) {
        return std::nullopt;
    }
    LatencyFigures figures;
    figures.p50_ms = member(json, "p50_ms", 0.0);
    figures.p95_ms = member(json, "p95_ms", 0.0);
    figures.p99_ms = member(json, "p99_ms", 0.0);
    figures.max_ms = member(json, "max_ms", 0.0);
    return figures;
}

// An empty optional is written as null; optional_from then reads it back as nothing.
template <class T>
nlohmann::json optional_json(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Checks contains() before indexing, because the const operator[] of nlohmann::json must not be
// used with a key that is absent. A non-number value, null included, gives nullopt.
template <class T>
std::optional<T> optional_from(const nlohmann::json& json, const char* name) {
    if (!json.contains(name) || !json[name].is_number()) {
        return std::nullopt;
    }
    return json[name].get<T>();
}

nlohmann::json stages_json(const std::vector<StageFigure>& stages) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& stage : stages) {
        list.push_back(
            {{"stage", stage.stage}, {"p50_ms", stage.p50_ms}, {"p95_ms", stage.p95_ms}});
    }
    return list;
}

// A non-array value gives no stages. Entries that are not objects are dropped, and missing members
// become "" and 0.
std::vector<StageFigure> stages_from(const nlohmann::json& json) {
    std::vector<StageFigure> stages;
    if (!json.is_array()) {
        return stages;
    }
    for (const auto& entry : json) {
        if (entry.is_object()) {
            stages.push_back(StageFigure{member<std::string>(entry, "stage", ""),
                                         member(entry, "p50_ms", 0.0),
                                         member(entry, "p95_ms", 0.0)});
        }
    }
    return stages;
}

}  // namespace

// Takes the list by value so the sort leaves the caller's copy untouched. The maximum is the last
// element after sorting.
std::optional<LatencyFigures> latency_figures(std::vector<double> latencies_ms) {
    if (latencies_ms.empty()) {
        return std::nullopt;
    }
    std::sort(latencies_ms.begin(), latencies_ms.end());
    return LatencyFigures{nearest_rank(latencies_ms, 0.50), nearest_rank(latencies_ms, 0.95),
                          nearest_rank(latencies_ms, 0.99), latencies_ms.back()};
}

// Every key written here is read back under the same name by summary_from_json. The round-trip
// test depends on that.
nlohmann::json to_json(const RunSummary& s) {
    return {{"pipeline", s.pipeline},
            {"content", s.content},
            {"fps", s.fps},
            {"bitrate_mbps", s.bitrate_mbps},
            {"width", s.width},
            {"height", s.height},
            {"window_s", s.window_s},
            {"drawn", s.drawn},
            {"delivered", s.delivered},
            {"latency", figures_json(s.latency)},
            {"sender_cpu_per_s", optional_json(s.sender_cpu_per_s)},
            {"sender_peak_rss", optional_json(s.sender_peak_rss)},
            {"xserver_cpu_per_s", optional_json(s.xserver_cpu_per_s)},
            {"sender_encode", figures_json(s.sender_encode)},
            {"sender_stages", stages_json(s.sender_stages)},
            {"receiver_decode", figures_json(s.receiver_decode)},
            {"decoded_pictures", s.decoded_pictures},
            {"unreadable", s.unreadable},
            {"unobserved", s.unobserved},
            {"skipped_deadlines", s.skipped_deadlines},
            {"never_shown", s.never_shown},
            {"cores", s.cores},
            {"load_average", s.load_average},
            {"notes", s.notes}};
}

// A non-object value, such as the array [1,2], yields a default RunSummary with an empty pipeline.
RunSummary summary_from_json(const nlohmann::json& json) {
    RunSummary s;
    if (!json.is_object()) {
        return s;
    }
    s.pipeline = member<std::string>(json, "pipeline", "");
    s.content = member<std::string>(json, "content", "");
    s.fps = member(json, "fps", 0);
    s.bitrate_mbps = member(json, "bitrate_mbps", 0.0);
    s.width = member(json, "width", 0);
    s.height = member(json, "height", 0);
    s.window_s = member(json, "window_s", 0.0);
    s.drawn = member(json, "drawn", std::uint64_t{0});
    s.delivered = member(json, "delivered", std::uint64_t{0});
    // The contains() guard avoids the const operator[] on an absent key. A default-constructed
    // json is null, which figures_from maps to nullopt.
    s.latency = figures_from(json.contains("latency") ? json["latency"] : nlohmann::json());
    s.sender_cpu_per_s = optional_from<double>(json, "sender_cpu_per_s");
    s.sender_peak_rss = optional_from<std::uint64_t>(json, "sender_peak_rss");
    s.xserver_cpu_per_s = optional_from<double>(json, "xserver_cpu_per_s");
    s.sender_encode =
        figures_from(json.contains("sender_encode") ? json["sender_encode"] : nlohmann::json());
    s.receiver_decode =
        figures_from(json.contains("receiver_decode") ? json["receiver_decode"] : nlohmann::json());
    s.sender_stages =
        stages_from(json.contains("sender_stages") ? json["sender_stages"] : nlohmann::json());
    s.decoded_pictures = member(json, "decoded_pictures", std::uint64_t{0});
    s.unreadable = member(json, "unreadable", std::uint64_t{0});
    s.unobserved = member(json, "unobserved", std::uint64_t{0});
    s.skipped_deadlines = member(json, "skipped_deadlines", std::uint32_t{0});
    s.never_shown = member(json, "never_shown", std::uint64_t{0});
    s.cores = member(json, "cores", 0);
    s.load_average = member(json, "load_average", 0.0);
    // Only string entries of a notes array are kept; others are skipped.
    if (json.contains("notes") && json["notes"].is_array()) {
        for (const auto& note : json["notes"]) {
            if (note.is_string()) {
                s.notes.push_back(note.get<std::string>());
            }
        }
    }
    return s;
}

namespace {

// Where our cast's time goes, p50 / p95 ms per stage: what the engine timed, then the receiver's
// decode and the whole way from the screen to the decoded picture for comparison.
std::string stage_table(const std::vector<RunSummary>& runs) {
    // Column order of the stage table. A stage name must equal StageFigure::stage exactly, or its
    // cell shows "–".
    static const char* const kStages[] = {"wait",  "read",   "lock", "convert",
                                          "queue", "encode", "send", "total"};
    // Only our cast's runs, on X11 or through the portal, that reported stages get a row. ffmpeg
    // runs never do.
    std::vector<const RunSummary*> ours;
    for (const auto& run : runs) {
        if ((run.pipeline == kOurCast || run.pipeline == kOurCastPortal) &&
            !run.sender_stages.empty()) {
            ours.push_back(&run);
        }
    }
    // Sorted by content, then fps, then pipeline. "cast" sorts before "cast-portal", so an X11 row
    // sits just above its portal row.
    std::sort(ours.begin(), ours.end(), [](const RunSummary* a, const RunSummary* b) {
        return std::tie(a->content, a->fps, a->pipeline) <
               std::tie(b->content, b->fps, b->pipeline);
    });
    std::ostringstream out;
    // The heading and column headers are written before the first row only. With no qualifying
    // run, the function returns an empty string.
    bool any = false;
    for (const RunSummary* run_pointer : ours) {
        const RunSummary& run = *run_pointer;
        if (!any) {
            out << "\nWhere the cast's time goes, p50 / p95 ms: inside the sender (change seen "
                   "→ wait → read start → read → read end → lock → in the pipeline → convert → "
                   "NV12 → queue → encoder called → encode → packet out → send → written; total: "
                   "change seen to written), the receiver's decode, and screen to decoded "
                   "picture.\n\n| run |";
            for (const char* stage : kStages) {
                out << " " << stage << " |";
            }
            out << " receiver decode | end to end |\n|---|";
            // Two extra columns beyond the stages: receiver decode and end to end.
            for (std::size_t i = 0; i < std::size(kStages) + 2; ++i) {
                out << "---|";
            }
            out << "\n";
            any = true;
        }
        out << "| " << run.content << " " << run.fps << " fps"
            << (run.pipeline == kOurCastPortal ? ", Wayland (portal)" : "") << " |";
        for (const char* stage : kStages) {
            // Finds the first figure with this stage name. Stages the run did not report become
            // "–".
            const auto found =
                std::find_if(run.sender_stages.begin(), run.sender_stages.end(),
                             [&](const StageFigure& figure) { return figure.stage == stage; });
            out << " "
                << (found == run.sender_stages.end()
                        ? std::string("–")
                        : fixed(found->p50_ms, 1) + " / " + fixed(found->p95_ms, 1))
                << " |";
        }
        out << " " << p50_p95(run.receiver_decode) << " | " << p50_p95(run.latency) << " |\n";
    }
    return out.str();
}

// The p50 of one of the cast's stages, when it reported it.
std::optional<double> stage_p50(const RunSummary* run, const char* stage) {
    // A null run, or a stage it did not report, gives nothing.
    if (!run) {
        return std::nullopt;
    }
    for (const auto& figure : run->sender_stages) {
        if (figure.stage == stage) {
            return figure.p50_ms;
        }
    }
    return std::nullopt;
}

std::string optional_text(std::optional<double> value, int digits) {
    return value ? fixed(*value, digits) : std::string("–");
}

// Our cast through the ScreenCast portal on a Wayland session beside our cast on an X screen, per
// kind of screen and frame rate that has a portal run.
std::string wayland_table(const std::vector<RunSummary>& runs) {
    // Keyed by (content, fps); `.second` holds the portal run and `.first` the X11 cast run. A
    // later run with the same key replaces an earlier one.
    std::map<std::tuple<std::string, int>, std::pair<const RunSummary*, const RunSummary*>> rows;
    for (const auto& run : runs) {
        if (run.pipeline == kOurCastPortal) {
            rows[{run.content, run.fps}].second = &run;
        }
    }
    // This second pass only fills keys a portal run already created. An X11 cast run with no
    // portal counterpart gets no Wayland row.
    for (const auto& run : runs) {
        if (run.pipeline == kOurCast && rows.contains({run.content, run.fps})) {
            rows[{run.content, run.fps}].first = &run;
        }
    }
    // Without portal runs, the table and its heading are left out altogether.
    if (rows.empty()) {
        return "";
    }
    std::ostringstream out;
    out << "\nOur cast on Wayland (the ScreenCast portal and PipeWire, on a headless sway) beside "
           "our cast on X11 (Xvfb), same pictures and receiver. Each cell: X11 / Wayland.\n\n"
        << "| screen | fps | latency p50 ms | latency p95 ms | Wayland − X11 p50 ms "
           "| read stage p50 ms | delivered/drawn | sender CPU s/s |\n"
        << "|---|---|---|---|---|---|---|---|\n";
    // The member pointer picks p50 or p95 from the run's latency. A null run or a run without
    // latency gives nothing.
    const auto latency = [](const RunSummary* run, double LatencyFigures::*field) {
        return run && run->latency ? std::optional<double>((*run->latency).*field) : std::nullopt;
    };
    for (const auto& [key, row] : rows) {
        const auto& [x11, wayland] = row;
        const auto x11_p50 = latency(x11, &LatencyFigures::p50_ms);
        const auto wayland_p50 = latency(wayland, &LatencyFigures::p50_ms);
        // `wayland` is never null here, because every row was created by a portal run. Size, fps
        // and the Wayland side read from it directly, while `x11` may be null.
        out << "| " << std::get<0>(key) << " " << wayland->width << "x" << wayland->height << " | "
            << std::get<1>(key) << " | " << optional_text(x11_p50, 1) << " / "
            << optional_text(wayland_p50, 1) << " | "
            << optional_text(latency(x11, &LatencyFigures::p95_ms), 1) << " / "
            << optional_text(latency(wayland, &LatencyFigures::p95_ms), 1) << " | "
            << (x11_p50 && wayland_p50 ? fixed(*wayland_p50 - *x11_p50, 1) : std::string("–"))
            << " | " << optional_text(stage_p50(x11, "read"), 2) << " / "
            << optional_text(stage_p50(wayland, "read"), 2) << " | " << delivered_text(x11) << " / "
            << delivered_text(wayland) << " | "
            << optional_text(x11 ? x11->sender_cpu_per_s : std::nullopt, 2) << " / "
            << optional_text(wayland->sender_cpu_per_s, 2) << " |\n";
    }
    return out.str();
}

}  // namespace

std::string comparison_table(const std::vector<RunSummary>& runs) {
    // (content, fps) → the two X11 runs; "desktop" sorts before "motion", 30 before 60. The portal
    // runs have a table of their own and a line each in the details.
    std::map<std::tuple<std::string, int>, std::pair<const RunSummary*, const RunSummary*>> rows;
    // Portal runs are set aside so they never take the ffmpeg slot of an X11 row.
    std::vector<const RunSummary*> portal_runs;
    for (const auto& run : runs) {
        if (run.pipeline == kOurCastPortal) {
            portal_runs.push_back(&run);
            continue;
        }
        // Creates the row on first sight. kOurCast fills the left side and any other pipeline
        // fills the right, with a later duplicate overwriting.
        auto& row = rows[{run.content, run.fps}];
        (run.pipeline == kOurCast ? row.first : row.second) = &run;
    }
    std::ostringstream out;
    out << "Each cell: Tovimar cast / ffmpeg pipeline (ratio Tovimar ÷ ffmpeg; below 1 is better "
           "for latency, CPU and memory).\n\n"
        << "| screen | fps | latency p50 ms | latency p95 ms | latency p99 ms | delivered/drawn "
           "| sender CPU s/s | sender peak RSS MB |\n"
        << "|---|---|---|---|---|---|---|---|\n";
    const auto latency = [](const RunSummary* run, double LatencyFigures::*field) {
        return run && run->latency ? std::optional<double>((*run->latency).*field) : std::nullopt;
    };
    // Peak RSS converted from bytes to MiB, or nothing when absent.
    const auto megabytes = [](const RunSummary* run) {
        return run && run->sender_peak_rss
                   ? std::optional<double>(static_cast<double>(*run->sender_peak_rss) /
                                           kBytesPerMegabyte)
                   : std::nullopt;
    };
    for (const auto& [key, row] : rows) {
        const auto& [ours, theirs] = row;
        // At least one side is non-null, since each row was created by assigning a run. Size comes
        // from whichever side exists.
        const RunSummary& any = ours ? *ours : *theirs;
        out << "| " << std::get<0>(key) << " " << any.width << "x" << any.height << " | "
            << std::get<1>(key) << " | "
            << side_by_side(latency(ours, &LatencyFigures::p50_ms),
                            latency(theirs, &LatencyFigures::p50_ms), 1)
            << " | "
            << side_by_side(latency(ours, &LatencyFigures::p95_ms),
                            latency(theirs, &LatencyFigures::p95_ms), 1)
            << " | "
            << side_by_side(latency(ours, &LatencyFigures::p99_ms),
                            latency(theirs, &LatencyFigures::p99_ms), 1)
            << " | " << delivered_text(ours) << " / " << delivered_text(theirs) << " | "
            << side_by_side(ours ? ours->sender_cpu_per_s : std::nullopt,
                            theirs ? theirs->sender_cpu_per_s : std::nullopt, 2)
            << " | " << side_by_side(megabytes(ours), megabytes(theirs), 0) << " |\n";
    }
    out << "\n| run | bitrate Mbit/s | window s | pictures decoded | unreadable | unobserved "
           "| sender encode p50/p95 ms | receiver decode p50/p95 ms | X server or compositor CPU "
           "s/s "
           "| load (cores) |\n"
        << "|---|---|---|---|---|---|---|---|---|---|\n";
    // Detail rows follow the map order, ours then ffmpeg in each row, then portal runs in input
    // order. Null sides are skipped below.
    std::vector<const RunSummary*> detailed;
    for (const auto& [key, row] : rows) {
        detailed.push_back(row.first);
        detailed.push_back(row.second);
    }
    detailed.insert(detailed.end(), portal_runs.begin(), portal_runs.end());
    for (const RunSummary* run : detailed) {
        if (!run) {
            continue;
        }
        out << "| " << run->content << " " << run->fps << " fps, " << run->pipeline << " | "
            << fixed(run->bitrate_mbps, 1) << " | " << fixed(run->window_s, 1) << " | "
            << run->decoded_pictures << " | " << run->unreadable << " | " << run->unobserved
            << " | " << p50_p95(run->sender_encode) << " | " << p50_p95(run->receiver_decode)
            << " | "
            << (run->xserver_cpu_per_s ? fixed(*run->xserver_cpu_per_s, 2) : std::string("–"))
            << " | " << fixed(run->load_average, 1) << " (" << run->cores << ") |\n";
    }
    // The Wayland table and the stage table each return "" when they have nothing to show, so they
    // add no stray headings.
    out << wayland_table(runs);
    out << stage_table(runs);
    // The "Notes:" heading appears only if some run has a note. Each note is labelled with its
    // run's content, fps and pipeline.
    bool any_notes = false;
    for (const auto& run : runs) {
        for (const auto& note : run.notes) {
            if (!any_notes) {
                out << "\nNotes:\n";
                any_notes = true;
            }
            out << "- " << run.content << " " << run.fps << " fps, " << run.pipeline << ": " << note
                << "\n";
        }
    }
    return out.str();
}

}  // namespace tovimar::cast_latency

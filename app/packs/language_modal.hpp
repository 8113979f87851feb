#pragma once
// The "Manage language packs" window: its state, entry point and pieces.

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/audit/audit_log.hpp"
#include "app/packs/language_pack.hpp"
#include "app/packs/pack_events.hpp"
#include "ui/toolkit.hpp"

struct ActiveDownload {
    DownloadHandle handle;
};

struct LanguageModalState {
    std::string search;
    std::unordered_map<std::string, ActiveDownload> downloads;
    std::optional<std::string> status;
    std::optional<std::string> error;
    std::unordered_map<std::string, SidecarEntry> installed;
    EventBus bus;
    bool open = false;
    // After `bus`: the threads end before their channel goes.
    WorkerThreads workers;

    // A fresh channel, empty filter, no lines, nothing in flight, closed.
    static LanguageModalState make();
};

namespace language_modal {

// Takes in every event the workers have sent, open window or not: a
// downloaded model is moved into place here, the status and error lines
// and the record snapshot follow; returns the audit events, in order.
// Called first in every frame, before anything can start work with a model.
std::vector<AuditEvent> take_events(LanguageModalState& state, const std::filesystem::path& tessdata);

// The window, while `state.open`: takes in the events, draws, acts on this
// frame's clicks; returns the audit events of the events taken in.
std::vector<AuditEvent> show(toolkit::Ui& ui, LanguageModalState& state, const std::filesystem::path& tessdata);

// The program's end: cancels the downloads in flight, waits for every
// download and removal thread, and takes in their last events.
std::vector<AuditEvent> finish(LanguageModalState& state, const std::filesystem::path& tessdata);

// What the "Manage languages..." buttons do: open the window and, when the
// run has a model folder, read its record afresh.
void open_window(LanguageModalState& state, const std::optional<std::filesystem::path>& model_folder);

}  // namespace language_modal

#pragma once
// The "Manage language packs" window's state and entry point.

#include <filesystem>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "app/audit/audit_log.hpp"
#include "ui/base/channel.hpp"
#include "app/packs/language_pack.hpp"
#include "ui/toolkit.hpp"

// The result a download or removal thread sends when it ends.
struct ModalEvent {
    struct Installed {
        InstalledPack pack;
    };
    struct InstallFailed {
        std::string code;
        InstallError error;
        bool best = false;
    };
    struct Removed {
        std::string code;
    };
    struct RemoveFailed {
        std::string code;
        InstallError error;
    };
    std::variant<Installed, InstallFailed, Removed, RemoveFailed> value;
};

// The workers' channel: the sending side (cloned into each worker), then
// the receiving side read by the window.
struct EventBus {
    Sender<ModalEvent> tx;
    Receiver<ModalEvent> rx;
};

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

    // A fresh channel, empty filter, no lines, nothing in flight, closed.
    static LanguageModalState make();
};

namespace language_modal {

// The window, while `state.open`; returns the audit events of this frame.
std::vector<AuditEvent> show(toolkit::Ui& ui, LanguageModalState& state, const std::filesystem::path& tessdata);

}  // namespace language_modal

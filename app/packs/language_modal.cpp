#include "app/packs/language_modal.hpp"

LanguageModalState LanguageModalState::make() {
    auto [tx, rx] = make_channel<ModalEvent>();
    LanguageModalState s;
    s.bus = EventBus{std::move(tx), std::move(rx)};
    return s;
}

namespace language_modal {

// The window's body arrives with the language-pack manager; until then
// nothing opens it, and events stay in the channel.
std::vector<AuditEvent> show(toolkit::Ui& ui, LanguageModalState& state, const std::filesystem::path& tessdata) {
    (void)ui;
    (void)tessdata;
    if (!state.open) return {};
    return {};
}

}  // namespace language_modal

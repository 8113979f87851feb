#include <set>

#include "app/core/tesseract_bundle.hpp"
#include "app/packs/pack_events.hpp"

namespace language_modal {

void download_worker(Sender<ModalEvent> tx, std::filesystem::path tessdata, language_pack::ManifestEntry row,
                     DownloadHandle handle, bool best) {
    auto r = language_pack::download_and_install(row, best, tessdata, handle);
    if (r) (void)tx.send(ModalEvent{ModalEvent::Installed{std::move(*r)}});
    else (void)tx.send(ModalEvent{ModalEvent::InstallFailed{std::string(row.code), std::move(r.error()), best}});
}

void remove_worker(Sender<ModalEvent> tx, std::string code, std::filesystem::path tessdata) {
    auto r = language_pack::remove_pack(tessdata, code);
    if (r) (void)tx.send(ModalEvent{ModalEvent::Removed{std::move(code)}});
    else (void)tx.send(ModalEvent{ModalEvent::RemoveFailed{std::move(code), std::move(r.error())}});
}

std::string display_name_lookup(std::string_view code) {
    if (const auto* row = language_pack::find(code)) return std::string(row->name);
    return std::string(code);
}

std::vector<std::string> installed_codes_for_picker() {
    std::set<std::string> codes(language_pack::BASE_PACK_CODES.begin(), language_pack::BASE_PACK_CODES.end());
    if (auto bundled = tesseract_bundle::extracted_paths_if_present()) {
        for (const auto& [code, entry] : InstalledSidecar::load(bundled->tessdata).entries) codes.insert(code);
    }
    return {codes.begin(), codes.end()};
}

}  // namespace language_modal

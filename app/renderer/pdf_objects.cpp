// Loading a PDF with qpdf, quietly, and the name text both object readers use.

#include "app/renderer/pdf_objects.hpp"

#include <qpdf/QPDFLogger.hh>

#include "app/renderer/pdf_objects_detail.hpp"
#include "base/text_util.hpp"

namespace pdf_objects {

namespace detail {

std::string name_text(const std::string& name) {
    // qpdf keeps names with their leading slash.
    std::string_view v = name;
    if (!v.empty() && v.front() == '/') v.remove_prefix(1);
    return text_util::utf8_lossy(v);
}

}  // namespace detail

std::unique_ptr<QPDF> load_pdf(std::span<const uint8_t> bytes) noexcept {
    try {
        auto doc = std::make_unique<QPDF>();
        doc->setSuppressWarnings(true);
        auto logger = QPDFLogger::create();
        logger->setInfo(logger->discard());
        logger->setWarn(logger->discard());
        logger->setError(logger->discard());
        doc->setLogger(logger);
        doc->processMemoryFile("evidence", reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return doc;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace pdf_objects

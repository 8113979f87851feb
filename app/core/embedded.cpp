#include "app/core/embedded.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <qpdf/Pipeline.hh>

#include "app/core/evidence.hpp"
#include "ui/base/text_util.hpp"

namespace embedded {

namespace {

constexpr uint32_t kLastSequence = std::numeric_limits<uint32_t>::max();

// Collects stream bytes straight into a vector.
class VectorSink final : public Pipeline {
public:
    explicit VectorSink(std::vector<uint8_t>& out) : Pipeline("embedded bytes", nullptr), out_(out) {}
    void write(unsigned char const* data, size_t len) override { out_.insert(out_.end(), data, data + len); }
    void finish() override {}

private:
    std::vector<uint8_t>& out_;
};

// Counts stream bytes without keeping them.
class CountSink final : public Pipeline {
public:
    CountSink() : Pipeline("embedded size", nullptr) {}
    void write(unsigned char const*, size_t len) override { count += len; }
    void finish() override {}
    uint64_t count = 0;
};

// The stream's bytes as stored (decrypted where the file is encrypted, no
// filter applied); nullopt when they cannot be read.
std::optional<std::vector<uint8_t>> stored_bytes(QPDFObjectHandle stream) {
    std::vector<uint8_t> out;
    VectorSink sink(out);
    bool filtered = false;
    if (!stream.pipeStreamData(&sink, &filtered, 0, qpdf_dl_none, true)) return std::nullopt;
    return out;
}

std::optional<uint64_t> stored_size(QPDFObjectHandle stream) {
    CountSink sink;
    bool filtered = false;
    if (!stream.pipeStreamData(&sink, &filtered, 0, qpdf_dl_none, true)) return std::nullopt;
    return sink.count;
}

std::string name_text(QPDFObjectHandle h) {
    const std::string name = h.getName();
    std::string_view v = name;
    if (!v.empty() && v.front() == '/') v.remove_prefix(1);
    return text_util::utf8_lossy(v);
}

// A direct name gives its text, a direct array its direct names joined with "+".
std::string filter_text(QPDFObjectHandle f) {
    if (f.isIndirect()) return {};
    if (f.isName()) return name_text(f);
    if (!f.isArray()) return {};
    std::string out;
    for (auto item : f.getArrayAsVector()) {
        if (item.isIndirect() || !item.isName()) continue;
        if (!out.empty()) out += '+';
        out += name_text(item);
    }
    return out;
}

bool direct_string(QPDFObjectHandle h) { return !h.isIndirect() && h.isString(); }

void next_sequence(uint32_t& sequence) {
    if (sequence != kLastSequence) ++sequence;
}

void page_images(QPDFObjectHandle page, uint32_t position, std::vector<EmbeddedObject>& out,
                 uint32_t& sequence) {
    if (!page.isDictionary()) return;
    // The page's own resources only; qpdf resolves a reference to them.
    QPDFObjectHandle resources = page.getKey("/Resources");
    if (!resources.isDictionary()) return;
    QPDFObjectHandle xobjects = resources.getKey("/XObject");
    if (!xobjects.isDictionary()) return;
    for (auto [name, value] : xobjects.getDictAsMap()) {
        try {
            if (!value.isStream()) continue;
            QPDFObjectHandle dict = value.getDict();
            QPDFObjectHandle subtype = dict.getKey("/Subtype");
            if (subtype.isIndirect() || !subtype.isName() || subtype.getName() != "/Image") continue;
            const std::string filter = filter_text(dict.getKey("/Filter"));
            EmbeddedObject obj;
            if (filter == "DCTDecode" || filter == "JPXDecode") {
                auto bytes = stored_bytes(value);
                if (!bytes) continue;
                obj.kind = EmbeddedKind::Image;
                obj.label = filter == "DCTDecode" ? "JPEG image" : "JPEG 2000 image";
                obj.media_type = filter == "DCTDecode" ? "image/jpeg" : "image/jp2";
                obj.sha256 = sha256_hex(std::span<const uint8_t>(*bytes));
                obj.size_bytes = bytes->size();
                obj.bytes = std::move(*bytes);
            } else {
                auto size = stored_size(value);
                if (!size) continue;
                obj.kind = EmbeddedKind::Unsupported;
                if (filter.find("CCITTFax") != std::string::npos) {
                    obj.label = "TIFF (CCITT G4) - bytes not yet wrapped as TIFF container";
                    obj.media_type = "image/tiff";
                } else {
                    obj.label = fmt::format("Unsupported filter: {}", filter.empty() ? "raw" : filter);
                    obj.media_type = "application/octet-stream";
                }
                obj.size_bytes = *size;
            }
            obj.page_index = position;
            obj.sequence_in_parent = sequence;
            out.push_back(std::move(obj));
            next_sequence(sequence);
        } catch (...) {
            // A damaged XObject is skipped.
        }
    }
}

// The attachments of one leaf "Names" array.
void leaf_entries(QPDFObjectHandle node, std::vector<EmbeddedObject>& out, uint32_t& sequence) {
    QPDFObjectHandle names = node.getKey("/Names");
    if (names.isIndirect() || !names.isArray()) return;
    std::vector<QPDFObjectHandle> items = names.getArrayAsVector();
    for (size_t i = 0; i + 1 < items.size(); i += 2) {
        try {
            QPDFObjectHandle key = items[i];
            QPDFObjectHandle spec = items[i + 1];
            const std::string key_text =
                direct_string(key) ? metadata::pdf_text(key.getStringValue()) : fmt::format("entry-{}", i);
            if (!spec.isDictionary()) continue;
            std::string filename = key_text;
            const char* name_key = spec.hasKey("/UF") ? "/UF" : (spec.hasKey("/F") ? "/F" : nullptr);
            if (name_key) {
                QPDFObjectHandle n = spec.getKey(name_key);
                if (direct_string(n)) filename = metadata::pdf_text(n.getStringValue());
            }
            QPDFObjectHandle ef = spec.getKey("/EF");
            if (!ef.isDictionary()) continue;
            QPDFObjectHandle file = ef.hasKey("/UF") ? ef.getKey("/UF") : ef.getKey("/F");
            if (!file.isStream()) continue;
            auto bytes = stored_bytes(file);
            if (!bytes) continue;
            EmbeddedObject obj;
            obj.kind = EmbeddedKind::Attachment;
            obj.label = fmt::format("Attached file: {}", filename);
            obj.media_type = std::string(media_type_for(filename));
            obj.sha256 = sha256_hex(std::span<const uint8_t>(*bytes));
            obj.size_bytes = bytes->size();
            obj.bytes = std::move(*bytes);
            obj.filename = std::move(filename);
            obj.sequence_in_parent = sequence;
            out.push_back(std::move(obj));
            next_sequence(sequence);
        } catch (...) {
            // A damaged pair is skipped.
        }
    }
}

}  // namespace

std::string_view kind_as_str(EmbeddedKind kind) {
    switch (kind) {
        case EmbeddedKind::Image: return "image";
        case EmbeddedKind::Attachment: return "attachment";
        case EmbeddedKind::Unsupported: return "unsupported";
    }
    return "unsupported";
}

std::string_view media_type_for(std::string_view filename) {
    std::string lower(filename);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    auto ends = [&](std::string_view s) { return lower.ends_with(s); };
    if (ends(".pdf")) return "application/pdf";
    if (ends(".docx")) return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
    if (ends(".xlsx")) return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
    if (ends(".png")) return "image/png";
    if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
    if (ends(".tif") || ends(".tiff")) return "image/tiff";
    if (ends(".txt")) return "text/plain";
    return "application/octet-stream";
}

void walk_name_tree(QPDF&, QPDFObjectHandle node, std::vector<EmbeddedObject>& out, uint32_t& sequence) {
    try {
        // Depth first with an explicit stack, each indirect node at most once:
        // a Kids cycle, a node shared by two parents and a deep chain all end.
        std::set<QPDFObjGen> visited;
        std::vector<QPDFObjectHandle> stack{node};
        while (!stack.empty()) {
            QPDFObjectHandle current = std::move(stack.back());
            stack.pop_back();
            try {
                if (current.isIndirect() && !visited.insert(current.getObjGen()).second) continue;
                if (!current.isDictionary()) continue;
                leaf_entries(current, out, sequence);
                QPDFObjectHandle kids = current.getKey("/Kids");
                if (kids.isIndirect() || !kids.isArray()) continue;
                std::vector<QPDFObjectHandle> items = kids.getArrayAsVector();
                for (auto it = items.rbegin(); it != items.rend(); ++it)
                    if (it->isIndirect() && it->isDictionary()) stack.push_back(*it);
            } catch (...) {
                // A damaged node is skipped; its siblings are still walked.
            }
        }
    } catch (...) {
        // Out of memory: what was appended stays.
    }
}

std::vector<EmbeddedObject> extract_from_pdf(std::span<const uint8_t> bytes) {
    std::vector<EmbeddedObject> images;
    std::vector<EmbeddedObject> attachments;
    try {
        std::unique_ptr<QPDF> doc = metadata::load_pdf(bytes);
        if (!doc) return {};
        uint32_t sequence = 0;
        std::vector<QPDFObjectHandle> pages;
        try {
            pages = doc->getAllPages();
        } catch (...) {
            pages.clear();
        }
        uint32_t position = 0;
        for (const auto& page : pages) {
            try {
                page_images(page, position, images, sequence);
            } catch (...) {
                // A damaged page is skipped.
            }
            if (position != std::numeric_limits<uint32_t>::max()) ++position;
        }
        try {
            QPDFObjectHandle root = doc->getTrailer().getKey("/Root");
            if (root.isIndirect() && root.isDictionary()) {
                QPDFObjectHandle names = root.getKey("/Names");
                if (names.isDictionary()) {
                    QPDFObjectHandle files = names.getKey("/EmbeddedFiles");
                    if (files.isDictionary()) walk_name_tree(*doc, files, attachments, sequence);
                }
            }
        } catch (...) {
            // No readable name tree: no attachments.
        }
        images.insert(images.end(), std::make_move_iterator(attachments.begin()),
                      std::make_move_iterator(attachments.end()));
        return images;
    } catch (...) {
        return {};
    }
}

}  // namespace embedded

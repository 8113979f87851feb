// Walking a PDF's embedded objects: the pages' images, the attached files, and the cache of their stream bytes.

#include "app/renderer/pdf_objects.hpp"

#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <qpdf/Pipeline.hh>

#include "app/renderer/pdf_objects_detail.hpp"
#include "base/dbg_log.hpp"
#include "base/sha256.hpp"

namespace pdf_objects {

using detail::name_text;

namespace {

constexpr uint32_t kLastSequence = std::numeric_limits<uint32_t>::max();

// Most bytes an attached file is decoded to; past it the stored bytes are kept.
constexpr size_t kMaxDecoded = size_t{256} << 20;

// Collects stream bytes straight into a vector, refusing to grow past `cap`.
class VectorSink final : public Pipeline {
public:
    VectorSink(std::vector<uint8_t>& out, size_t cap) : Pipeline("embedded bytes", nullptr), out_(out), cap_(cap) {}
    void write(unsigned char const* data, size_t len) override {
        if (len > cap_ - out_.size()) {
            over = true;
            throw std::length_error("decoded stream exceeds its cap");
        }
        out_.insert(out_.end(), data, data + len);
    }
    void finish() override {}
    bool over = false;

private:
    std::vector<uint8_t>& out_;
    size_t cap_;
};

// Hashes and counts stream bytes without keeping them.
class HashSink final : public Pipeline {
public:
    HashSink() : Pipeline("embedded digest", nullptr) {}
    void write(unsigned char const* data, size_t len) override {
        sha.update(data, len);
        count += len;
    }
    void finish() override {}
    Sha256 sha;
    uint64_t count = 0;
};

// Stream contents read once per stream object and handed to every occurrence.
struct Held {
    SharedBytes bytes;
    std::string sha256;
    uint64_t size = 0;
    // The stream's filters were not applied: it decodes past kMaxDecoded.
    bool stored_past_cap = false;
};

class StreamCache {
public:
    // The stream's bytes as stored (decrypted where the file is encrypted, no
    // filter applied); nullptr when they cannot be read.
    const Held* stored(QPDFObjectHandle stream) {
        return lookup(stored_, stream, [&] { return read(stream, qpdf_dl_none); });
    }
    // The stream with its filters applied, or as stored when they cannot be
    // or when it decodes to more than kMaxDecoded bytes.
    const Held* decoded(QPDFObjectHandle stream) {
        bool over = false;
        Held* held = lookup(decoded_, stream, [&] {
            auto bytes = read(stream, qpdf_dl_all, kMaxDecoded, &over);
            if (over)
                dbg_logf("embedded file {} {} decodes to more than {} bytes: its stored bytes are kept",
                         stream.getObjectID(), stream.getGeneration(), kMaxDecoded);
            return bytes ? bytes : read(stream, qpdf_dl_none);
        });
        // Without filters the stored bytes are the file itself.
        if (held && over && has_filters(stream)) held->stored_past_cap = true;
        return held;
    }
    // The stored length and digest without keeping the bytes.
    const std::optional<std::pair<uint64_t, std::string>>& stored_digest(QPDFObjectHandle stream) {
        const QPDFObjGen key = stream.getObjGen();
        if (auto it = digests_.find(key); it != digests_.end()) return it->second;
        HashSink sink;
        bool filtered = false;
        std::optional<std::pair<uint64_t, std::string>> digest;
        if (stream.pipeStreamData(&sink, &filtered, 0, qpdf_dl_none, true)) digest.emplace(sink.count, sink.sha.hex());
        return digests_.emplace(key, std::move(digest)).first->second;
    }

private:
    static std::optional<std::vector<uint8_t>> read(QPDFObjectHandle stream, qpdf_stream_decode_level_e level,
                                                    size_t cap = std::numeric_limits<size_t>::max(),
                                                    bool* over = nullptr) {
        std::vector<uint8_t> out;
        VectorSink sink(out, cap);
        bool filtered = false;
        try {
            const bool ok = stream.pipeStreamData(&sink, &filtered, 0, level, true, level != qpdf_dl_none);
            if (over) *over = sink.over;
            if (!ok || sink.over) return std::nullopt;
        } catch (...) {
            if (over) *over = sink.over;
            if (level == qpdf_dl_none) throw;
            return std::nullopt;  // a filter that fails: the caller falls back to the stored bytes
        }
        return out;
    }

    static bool has_filters(QPDFObjectHandle stream) {
        QPDFObjectHandle f = stream.getDict().getKey("/Filter");
        return !(f.isNull() || (f.isArray() && f.getArrayNItems() == 0));
    }

    template <class Read>
    static Held* lookup(std::map<QPDFObjGen, std::optional<Held>>& map, QPDFObjectHandle stream, Read read) {
        const QPDFObjGen key = stream.getObjGen();
        auto it = map.find(key);
        if (it == map.end()) {
            std::optional<Held> held;
            if (auto bytes = read()) {
                held.emplace();
                held->sha256 = sha256_hex(std::span<const uint8_t>(*bytes));
                held->size = bytes->size();
                held->bytes = SharedBytes(std::move(*bytes));
            }
            it = map.emplace(key, std::move(held)).first;
        }
        return it->second ? &*it->second : nullptr;
    }

    std::map<QPDFObjGen, std::optional<Held>> stored_;
    std::map<QPDFObjGen, std::optional<Held>> decoded_;
    std::map<QPDFObjGen, std::optional<std::pair<uint64_t, std::string>>> digests_;
};

// A name gives its text, an array its names joined with "+"; references to
// either are resolved.
std::string filter_text(QPDFObjectHandle f) {
    if (f.isName()) return name_text(f.getName());
    if (!f.isArray()) return {};
    std::string out;
    for (auto item : f.getArrayAsVector()) {
        if (!item.isName()) continue;
        if (!out.empty()) out += '+';
        out += name_text(item.getName());
    }
    return out;
}

bool direct_string(QPDFObjectHandle h) { return !h.isIndirect() && h.isString(); }

void next_sequence(uint32_t& sequence) {
    if (sequence != kLastSequence) ++sequence;
}

// The page's resources: its own, else the nearest ancestor's in the page tree.
QPDFObjectHandle page_resources(QPDFObjectHandle page) {
    std::set<QPDFObjGen> visited;
    for (QPDFObjectHandle node = page; node.isDictionary();) {
        if (node.isIndirect() && !visited.insert(node.getObjGen()).second) break;
        if (node.hasKey("/Resources")) return node.getKey("/Resources");
        node = node.getKey("/Parent");
    }
    return QPDFObjectHandle::newNull();
}

void page_images(QPDFObjectHandle page, uint32_t position, StreamCache& cache, std::vector<EmbeddedObject>& out,
                 uint32_t& sequence) {
    if (!page.isDictionary()) return;
    // qpdf resolves references to the resources and their XObject dictionary.
    QPDFObjectHandle resources = page_resources(page);
    if (!resources.isDictionary()) return;
    QPDFObjectHandle xobjects = resources.getKey("/XObject");
    if (!xobjects.isDictionary()) return;
    for (auto [name, value] : xobjects.getDictAsMap()) {
        try {
            if (!value.isStream()) continue;
            QPDFObjectHandle dict = value.getDict();
            QPDFObjectHandle subtype = dict.getKey("/Subtype");
            if (!subtype.isName() || subtype.getName() != "/Image") continue;
            const std::string filter = filter_text(dict.getKey("/Filter"));
            EmbeddedObject obj;
            if (filter == "DCTDecode" || filter == "JPXDecode") {
                const Held* held = cache.stored(value);
                if (!held) continue;
                obj.kind = EmbeddedKind::Image;
                obj.label = filter == "DCTDecode" ? "JPEG image" : "JPEG 2000 image";
                obj.media_type = filter == "DCTDecode" ? "image/jpeg" : "image/jp2";
                obj.sha256 = held->sha256;
                obj.size_bytes = held->size;
                obj.bytes = held->bytes;
            } else {
                const auto& digest = cache.stored_digest(value);
                if (!digest) continue;
                obj.kind = EmbeddedKind::Unsupported;
                if (filter.find("CCITTFax") != std::string::npos) {
                    obj.label = "TIFF (CCITT G4) - bytes not yet wrapped as TIFF container";
                    obj.media_type = "image/tiff";
                } else {
                    obj.label = fmt::format("Unsupported filter: {}", filter.empty() ? "raw" : filter);
                    obj.media_type = "application/octet-stream";
                }
                // Not carried, but hashed as stored, like the other kinds.
                obj.size_bytes = digest->first;
                obj.sha256 = digest->second;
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

// The attachment a /Filespec dictionary names, with `fallback_name` when it
// names no file; nothing when it holds no embedded file.
std::optional<EmbeddedObject> attached_file(QPDFObjectHandle spec, std::string fallback_name, StreamCache& cache) {
    if (!spec.isDictionary()) return std::nullopt;
    std::string filename = std::move(fallback_name);
    const char* name_key = spec.hasKey("/UF") ? "/UF" : (spec.hasKey("/F") ? "/F" : nullptr);
    if (name_key) {
        QPDFObjectHandle n = spec.getKey(name_key);
        if (direct_string(n)) filename = pdf_text(n.getStringValue());
    }
    QPDFObjectHandle ef = spec.getKey("/EF");
    if (!ef.isDictionary()) return std::nullopt;
    QPDFObjectHandle file = ef.hasKey("/UF") ? ef.getKey("/UF") : ef.getKey("/F");
    if (!file.isStream()) return std::nullopt;
    const Held* held = cache.decoded(file);
    if (!held) return std::nullopt;
    EmbeddedObject obj;
    obj.kind = EmbeddedKind::Attachment;
    obj.label = fmt::format("Attached file: {}", filename);
    obj.media_type = std::string(media_type_for(filename));
    if (held->stored_past_cap) {
        // Still encoded: not the file itself, nor of the type its name says.
        obj.label += fmt::format(" (stored bytes, not decoded: over {} MiB)", kMaxDecoded >> 20);
        obj.media_type = "application/octet-stream";
    }
    obj.sha256 = held->sha256;
    obj.size_bytes = held->size;
    obj.bytes = held->bytes;
    obj.filename = std::move(filename);
    return obj;
}

// The attachments of one leaf "Names" array.
void leaf_entries(QPDFObjectHandle node, StreamCache& cache, std::vector<EmbeddedObject>& out,
                  uint32_t& sequence) {
    QPDFObjectHandle names = node.getKey("/Names");
    if (names.isIndirect() || !names.isArray()) return;
    std::vector<QPDFObjectHandle> items = names.getArrayAsVector();
    for (size_t i = 0; i + 1 < items.size(); i += 2) {
        try {
            QPDFObjectHandle key = items[i];
            std::string key_text =
                direct_string(key) ? pdf_text(key.getStringValue()) : fmt::format("entry-{}", i);
            auto obj = attached_file(items[i + 1], std::move(key_text), cache);
            if (!obj) continue;
            obj->sequence_in_parent = sequence;
            out.push_back(std::move(*obj));
            next_sequence(sequence);
        } catch (...) {
            // A damaged pair is skipped.
        }
    }
}

void walk_tree(QPDFObjectHandle node, StreamCache& cache, std::vector<EmbeddedObject>& out, uint32_t& sequence) {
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
                leaf_entries(current, cache, out, sequence);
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

// Files attached through the FileAttachment annotations of one page; a
// /Filespec without a name is called "annotation-{}" after the
// annotation's position in the page's Annots array.
void annotation_files(QPDFObjectHandle page, uint32_t position, StreamCache& cache,
                      std::vector<EmbeddedObject>& out, uint32_t& sequence) {
    if (!page.isDictionary()) return;
    QPDFObjectHandle annots = page.getKey("/Annots");
    if (!annots.isArray()) return;
    const std::vector<QPDFObjectHandle> items = annots.getArrayAsVector();
    for (size_t i = 0; i < items.size(); ++i) {
        try {
            QPDFObjectHandle annot = items[i];
            if (!annot.isDictionary()) continue;
            QPDFObjectHandle subtype = annot.getKey("/Subtype");
            if (!subtype.isName() || subtype.getName() != "/FileAttachment") continue;
            auto obj = attached_file(annot.getKey("/FS"), fmt::format("annotation-{}", i), cache);
            if (!obj) continue;
            obj->page_index = position;
            obj->sequence_in_parent = sequence;
            out.push_back(std::move(*obj));
            next_sequence(sequence);
        } catch (...) {
            // A damaged annotation is skipped.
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
    StreamCache cache;
    walk_tree(node, cache, out, sequence);
}

std::vector<EmbeddedObject> read_embedded(std::span<const uint8_t> bytes) {
    std::vector<EmbeddedObject> images;
    std::vector<EmbeddedObject> attachments;
    try {
        std::unique_ptr<QPDF> doc = load_pdf(bytes);
        if (!doc) return {};
        uint32_t sequence = 0;
        std::vector<QPDFObjectHandle> pages;
        try {
            pages = doc->getAllPages();
        } catch (...) {
            pages.clear();
        }
        StreamCache cache;
        auto each_page = [&](auto&& visit) {
            uint32_t position = 0;
            for (const auto& page : pages) {
                try {
                    visit(page, position);
                } catch (...) {
                    // A damaged page is skipped.
                }
                if (position != std::numeric_limits<uint32_t>::max()) ++position;
            }
        };
        each_page([&](QPDFObjectHandle page, uint32_t position) {
            page_images(page, position, cache, images, sequence);
        });
        try {
            QPDFObjectHandle root = doc->getTrailer().getKey("/Root");
            if (root.isIndirect() && root.isDictionary()) {
                QPDFObjectHandle names = root.getKey("/Names");
                if (names.isDictionary()) {
                    QPDFObjectHandle files = names.getKey("/EmbeddedFiles");
                    if (files.isDictionary()) walk_tree(files, cache, attachments, sequence);
                }
            }
        } catch (...) {
            // No readable name tree: no attachments from it.
        }
        each_page([&](QPDFObjectHandle page, uint32_t position) {
            annotation_files(page, position, cache, attachments, sequence);
        });
        images.insert(images.end(), std::make_move_iterator(attachments.begin()),
                      std::make_move_iterator(attachments.end()));
        return images;
    } catch (...) {
        return {};
    }
}

}  // namespace pdf_objects

#pragma once
// The texts of recognition results, file metadata and embedded objects,
// noted for the font atlas (fonts::note_text).

struct OcrPageResult;
struct FileMetadata;
struct EmbeddedObject;

namespace noted_texts {

// Every text of a result (its lines and words are drawn from the same
// characters), of a file's metadata, of an embedded object's names.
void note(const OcrPageResult& result);
void note(const FileMetadata& metadata);
void note(const EmbeddedObject& object);

}  // namespace noted_texts

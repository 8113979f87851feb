#pragma once
// The export panel's state and view, and the export of the document or the
// batch through the writers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/export/writers.hpp"
#include "ui/theme.hpp"
#include "ui/toolkit.hpp"

struct App;
struct SingleState;
struct BatchState;

enum class ExportSource : std::uint8_t { SingleFile = 0, FolderBatch = 1 };

struct ExportState {
    std::optional<std::string> last_result;
    std::optional<std::string> last_error;
    ExportSource source = ExportSource::SingleFile;
    // Set by an export with an outcome: the panel scrolls its card into view.
    bool reveal_outcome = false;
    // The load of the document (`SingleState::serial`) each line is about;
    // none for the batch's.
    std::optional<std::uint64_t> result_document;
    std::optional<std::uint64_t> error_document;
};

namespace view_export {

inline constexpr std::string_view kNoSource = "No completed OCR pages in the selected source.";
// After "{label} failed: " when no save dialog can be shown.
inline constexpr std::string_view kNoDialog = "no save dialog could be opened (GTK could not start)";

// The open document's finished pages, objects and tables; none without a
// document or without a finished page.
std::optional<SourceFile> single_source(const App& app);
// Every batch file holding page results, in order.
std::vector<SourceFile> batch_sources(const App& app);
// The engine, the audit log's path and its signing key, for the report.
ReportContext report_context(const App& app);

// One export: sources, save dialog, writer, digest, result line, audit entry.
void handle_export(App& app, ExportFormat format);

// Drops the lines of the last exports that were about a document no longer open.
void forget_closed_outcome(ExportState& state, const SingleState& s);

// Whether each side has something to export.
bool document_has_results(const SingleState& s);
bool batch_has_results(const BatchState& b);
// The automatic switch to the side that has results.
void choose_source(ExportState& state, bool document, bool batch);
// The format grid for a column `width` points wide.
int grid_columns(float width);
float card_width(float width, int columns);

// The export panel.
void draw(const toolkit::Rect& area, const Tokens& t, App& app, toolkit::Ui& ui);

}  // namespace view_export

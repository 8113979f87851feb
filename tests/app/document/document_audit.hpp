/*
 * Reads an audit log line by line and keeps only the parsed events of the kinds page_ocr_complete,
 * text_layer_extracted and table_extracted, in file order; result_kinds reduces that list to kind
 * names for direct comparison in tests.
 */
#pragma once
// The workspace's result entries of an audit log, in log order.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/audit/audit_log.hpp"

namespace document_test {

inline std::vector<AuditEvent> result_events(const std::filesystem::path& log) {
    std::vector<AuditEvent> out;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        auto e = audit_log::parse_entry(line);
        // A line that does not parse fails the current test without ending it, and is then
        // skipped; blank lines are skipped without a failure.
        EXPECT_TRUE(e.has_value()) << line;
        if (!e) continue;
        const std::string_view k = e->event.kind_name();
        if (k == "page_ocr_complete" || k == "text_layer_extracted" || k == "table_extracted")
            out.push_back(std::move(e->event));
    }
    return out;
}

inline std::vector<std::string> result_kinds(const std::filesystem::path& log) {
    std::vector<std::string> out;
    for (const auto& e : result_events(log)) out.emplace_back(e.kind_name());
    return out;
}

}  // namespace document_test

// A file of a listed folder is known by what it is from the moment the
// folder is listed: before any worker has read it, neither the export nor
// the tables window's CSV save replaces it under another name.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/document/document_view.hpp"
#include "app/export/view_export.hpp"
#include "batch_fixture.hpp"

using namespace batch_test;

namespace {

// Answers the save dialog with the test's path.
class Answer : public dialogs::Dialogs {
public:
    std::optional<fs::path> path;
    std::optional<fs::path> pick_file(const std::string&, const std::vector<dialogs::FileFilter>&) override {
        return std::nullopt;
    }
    std::optional<fs::path> pick_folder(const std::string&) override { return std::nullopt; }
    std::optional<fs::path> save_file(const std::string&, const dialogs::FileFilter&, const std::string&) override {
        return path;
    }
};

}  // namespace

TEST_F(BatchFixture, AListedFileNotYetReadIsRefusedByBothSavesUnderAnyName) {
    const fs::path listed = png("queued.png", "Queued exhibit");
    const fs::path done = png("done.png", "Done exhibit");
    open_folder(*app, hu.ui(), files());
    ASSERT_EQ(app->batch.files.size(), 2u);
    // The other file has a result, so the batch has something to export;
    // the listed one has not been read.
    for (BatchFile& f : app->batch.files) {
        if (f.path != done) continue;
        OcrPageResult page;
        page.plain_text = "Done exhibit";
        page.engine = "tesseract";
        f.pages.push_back(page);
        f.status = FileStatus::Done;
    }
    auto answer = std::make_shared<Answer>();
    app->dialogs = answer;
    app->export_.source = ExportSource::FolderBatch;

    const std::string bytes = test_support::read_file(listed);
    struct stat was {};
    ASSERT_EQ(::stat(listed.c_str(), &was), 0);
    fs::create_directories(root / "elsewhere");
    const fs::path renamed = files() / "renamed.png", hard = root / "elsewhere" / "second-name.png",
                   moved = root / "elsewhere" / "moved.png";
    fs::rename(listed, renamed);
    fs::create_hard_link(renamed, hard);
    const auto refused_at = [&](const fs::path& target) {
        SCOPED_TRACE(target);
        const std::size_t logged = entries().size();
        const std::string why =
            fmt::format("refusing to overwrite {}: it is the same file as {}", target.string(), listed.string());
        answer->path = target;
        view_export::handle_export(*app, view_export::ExportFormat::PlainText);
        EXPECT_EQ(app->export_.last_error, "Plain text failed: " + why);
        view_single::save_table_csv(*app, target, "cell,cell\n");
        EXPECT_EQ(app->single.table_save_error, "CSV failed: " + why);
        EXPECT_TRUE(test_support::read_file(target) == bytes) << "its bytes changed";
        struct stat is {};
        ASSERT_EQ(::stat(target.c_str(), &is), 0);
        EXPECT_EQ(is.st_ino, was.st_ino);
        EXPECT_EQ(entries().size(), logged);
    };
    refused_at(renamed);
    refused_at(hard);
    fs::remove(hard);
    fs::rename(renamed, moved);  // to another folder
    refused_at(moved);
    EXPECT_EQ(fs::hard_link_count(moved), 1u);

    // Any other file is written as before.
    const fs::path other = root / "elsewhere" / "other.txt";
    test_support::write_file(other, "not evidence\n");
    answer->path = other;
    view_export::handle_export(*app, view_export::ExportFormat::PlainText);
    EXPECT_FALSE(app->export_.last_error) << *app->export_.last_error;
    EXPECT_NE(test_support::read_file(other), "not evidence\n");
}

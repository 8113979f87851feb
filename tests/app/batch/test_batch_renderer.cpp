// A batch over renderer processes: a PDF that kills PDFium fails alone while
// the other files of the run finish.

#include <gtest/gtest.h>

#include "batch_fixture.hpp"
#include "hostile_pdf.hpp"

using namespace batch_test;

namespace {

class BatchRenderer : public BatchFixture {
protected:
    pdf_render::detail::Limits saved = pdf_render::detail::limits();
    void SetUp() override {
        // A ceiling of 1 GiB: a hostile file dies before it takes much of the machine.
        pdf_render::detail::Limits l;
        l.memory_bytes = uint64_t{1} << 30;
        pdf_render::detail::set_limits(l);
        BatchFixture::SetUp();
    }
    void TearDown() override {
        BatchFixture::TearDown();
        pdf_render::detail::set_limits(saved);
    }
};

}  // namespace

TEST_F(BatchRenderer, HostilePdfFailsAloneAndTheOtherFilesFinish) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the renderer has no memory ceiling under the address sanitizer";
#endif
    text_pdf("a.pdf", 2);
    write("b-hostile-content.pdf", hostile_pdf::nested_content_stream());
    // Its page count fails first: the object reader never expands it.
    write("b-hostile-objects.pdf", hostile_pdf::nested_object_stream());
    write("c-hostile-content.pdf", hostile_pdf::nested_content_stream(uint64_t{48} << 30));
    text_pdf("d.pdf", 1);
    png("e.png");
    view_batch::load_folder(*app, files());
    ASSERT_EQ(app->batch.files.size(), 6u);
    app->batch.workers = 3;
    app->batch.dpi = 100;
    view_batch::start_batch(*app, hu.ui());
    ASSERT_TRUE(run_to_end());
    for (const BatchFile& f : app->batch.files) {
        const std::string name = f.path.filename().string();
        if (name.find("hostile") != std::string::npos) {
            EXPECT_EQ(f.status, FileStatus::Failed) << name;
            ASSERT_TRUE(f.note) << name;
            EXPECT_TRUE(f.note->starts_with("PDF renderer stopped: signal: ")) << name << ": " << *f.note;
        } else {
            EXPECT_EQ(f.status, FileStatus::Done) << name << ": " << f.note.value_or("");
        }
    }
    EXPECT_EQ(app->batch.done, 3u);
    EXPECT_EQ(app->batch.failed, 3u);
    EXPECT_EQ(app->batch.pages_ocrd, 4u);
}

TEST_F(BatchRenderer, AFileWhoseObjectsStopTheReaderIsDoneAndItsRowSaysWhy) {
    // Its page reads at once; its attachments take seconds, past the second
    // the workers' renderers are given for them.
    write("a-slow-objects.pdf", hostile_pdf::attachment_bombs());
    text_pdf("b.pdf", 1);
    auto l = pdf_render::detail::limits();
    l.objects_request = std::chrono::seconds(1);
    pdf_render::detail::set_limits(l);
    view_batch::load_folder(*app, files());
    ASSERT_EQ(app->batch.files.size(), 2u);
    app->batch.workers = 2;
    app->batch.dpi = 100;
    app->batch.extract_embedded = true;
    view_batch::start_batch(*app, hu.ui());
    ASSERT_TRUE(run_to_end());
    const BatchFile& slow = app->batch.files[0];
    ASSERT_EQ(slow.path.filename(), "a-slow-objects.pdf");
    EXPECT_EQ(slow.status, FileStatus::Done);
    EXPECT_EQ(slow.pages_done, 1u);
    EXPECT_EQ(slow.note, "Embedded objects could not be read: PDF renderer stopped: no answer within 1 s");
    EXPECT_TRUE(slow.embedded.empty());
    ASSERT_TRUE(slow.metadata && slow.metadata->pdf());
    EXPECT_EQ(slow.metadata->pdf()->info, (std::vector<MetadataField>{{"Title", "Slow"}}));
    EXPECT_EQ(app->batch.files[1].status, FileStatus::Done);
    EXPECT_EQ(app->batch.files[1].note, std::nullopt);
}

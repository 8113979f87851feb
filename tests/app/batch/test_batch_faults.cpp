// Batch runs whose parts break: a renderer abandoned by a worker that left
// by an exception, an engine that throws, threads the system will not start.
// Every run still ends with BatchFinished and no file is left running.

#include <pthread.h>

#include <stdexcept>

#include "batch_fixture.hpp"
#include "base/sha256.hpp"

using namespace batch_test;

namespace {

// Forwards nothing: every recognition throws, as a crashing engine binding would.
class ThrowingEngine : public OcrEngine {
public:
    // Throws instead of returning an error result, so the batch code must catch an exception that
    // escapes the engine; the run test below expects each file's note to end with this message.
    Result<OcrPageResult> recognize(const RgbaImage&, const RecognizeOptions&) const override {
        throw std::runtime_error("engine crashed");
    }
    std::span<const std::string> languages() const override { return {}; }
    const std::string& name() const override { return name_; }
    // Returns the name again; both references point to the member name_, so they stay valid as
    // long as the engine does.
    const std::string& version() const override { return name_; }

private:
    std::string name_ = "throwing";
};

// Reads without blocking and stops at the first empty read, so it only collects what was sent
// before the call; the worker below has returned before this is used.
std::vector<BatchMsg> take_all(Receiver<BatchMsg>& rx) {
    std::vector<BatchMsg> out;
    while (auto m = rx.try_recv()) out.push_back(std::move(*m));
    return out;
}

// The pointers point into msgs, which must outlive the result; message order is kept.
template <class T>
std::vector<const T*> of_kind(const std::vector<BatchMsg>& msgs) {
    std::vector<const T*> out;
    for (const auto& m : msgs)
        if (auto* v = std::get_if<T>(&m.value)) out.push_back(v);
    return out;
}

// Sets the default stack size of new threads for a scope.
class DefaultStack {
public:
    // Saves the current process-wide default first so the destructor can put it back; ok_ is true
    // only when the new default was accepted. These are glibc extensions, and only threads created
    // while the object lives get the new size.
    explicit DefaultStack(size_t bytes) {
        pthread_getattr_default_np(&old_);
        pthread_attr_t a;
        pthread_attr_init(&a);
        pthread_attr_setstacksize(&a, bytes);
        ok_ = pthread_setattr_default_np(&a) == 0;
        pthread_attr_destroy(&a);
    }
    // Restores the saved default even when the constructor's change failed, then frees the saved
    // attributes.
    ~DefaultStack() {
        pthread_setattr_default_np(&old_);
        pthread_attr_destroy(&old_);
    }
    bool ok() const { return ok_; }

private:
    pthread_attr_t old_;
    bool ok_ = false;
};

}  // namespace

// A success and an error result both leave the lock usable; only an exception marks it abandoned,
// and from then on the closure is not run at all.
TEST(RenderLock, AnExceptionUnderTheLockAbandonsItForLaterHolders) {
    auto pdfium = pdf_render::init_pdfium();
    ASSERT_TRUE(pdfium) << pdfium.error().full();
    view_batch::RenderLock lock(*pdfium);
    auto ok = lock.with([](const PdfiumHandle&) -> Result<int> { return 7; });
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 7);
    EXPECT_FALSE(lock.abandoned());
    // An error result is not an abnormal end.
    EXPECT_FALSE(lock.with([](const PdfiumHandle&) -> Result<int> { return fail("load pdf"); }));
    EXPECT_FALSE(lock.abandoned());
    // The exception reaches the caller unchanged; it is not turned into an error result.
    EXPECT_THROW(lock.with([](const PdfiumHandle&) -> Result<int> { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_TRUE(lock.abandoned());
    bool ran = false;
    auto after = lock.with([&](const PdfiumHandle&) -> Result<int> {
        ran = true;
        return 1;
    });
    ASSERT_FALSE(after);
    EXPECT_FALSE(ran);
    EXPECT_EQ(after.error().outermost(), view_batch::kRendererAbandoned);
}

// The worker loop runs on the test thread with a hand-built context, after another thread has
// abandoned the shared renderer lock.
TEST_F(BatchFixture, AbandonedRendererFailsPdfsWhileImagesGoOn) {
    const fs::path pdf = text_pdf("a.pdf", 2);
    const fs::path image = png("b.png");
    auto [tx, rx] = make_channel<BatchMsg>();
    view_batch::WorkerContext ctx;
    ctx.tx = tx;
    ctx.queue = std::make_shared<BatchQueue>();
    // Queue entries are positions in paths: 0 is the PDF, 1 is the PNG.
    ctx.queue->indices = {0, 1};
    ctx.paths = std::make_shared<const std::vector<fs::path>>(std::vector<fs::path>{pdf, image});
    ctx.engine = app->engine->engine;
    ctx.renderer = std::make_shared<view_batch::RenderLock>(app->pdfium);
    ctx.options.languages = {"eng"};
    ctx.options.dpi = 100;
    ctx.pause = std::make_shared<std::atomic<bool>>(false);
    ctx.cancel = std::make_shared<std::atomic<bool>>(false);
    ctx.skip_flags = std::make_shared<SkipFlags>();
    // A worker left by an exception while it held the lock.
    std::thread crashed([&] {
        try {
            (void)ctx.renderer->with([](const PdfiumHandle&) -> Result<int> { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error&) {
        }
    });
    crashed.join();

    // The totals are compared as a whole triple.
    const view_batch::WorkerTotals totals = view_batch::worker_loop(ctx);
    EXPECT_EQ(totals, (view_batch::WorkerTotals{1, 1, 1}));
    const auto msgs = take_all(rx);
    const auto failed = of_kind<BatchMsg::FileFailed>(msgs);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]->index, 0u);
    // Only the PDF needs the renderer, so only it fails, with the abandoned-lock text as its
    // message.
    EXPECT_EQ(failed[0]->message, view_batch::kRendererAbandoned);
    // Both files were read: the failed one is on the record too.
    const auto opened = of_kind<BatchMsg::Opened>(msgs);
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0]->index, 0u);
    // The PDF's bytes are read and hashed before rendering is tried, so its Opened hash matches
    // the file on disk.
    EXPECT_EQ(opened[0]->sha256, sha256_hex(std::string_view(test_support::read_file(pdf))));
    EXPECT_EQ(opened[1]->index, 1u);
    const auto done = of_kind<BatchMsg::FileDone>(msgs);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]->index, 1u);
    // The PNG is recognised as a single page.
    EXPECT_EQ(done[0]->pages, 1u);
}

TEST_F(BatchFixture, ThrowingEngineFailsEachFileAndTheRunStillEnds) {
    text_pdf("a.pdf", 2);
    png("b.png");
    png("c.png");
    open_folder(*app, hu.ui(), files());
    // Replaced after the folder is opened and before the start, so the run uses the throwing
    // engine.
    app->engine->engine = std::make_shared<ThrowingEngine>();
    app->batch.workers = 2;
    app->batch.dpi = 100;
    view_batch::start_batch(*app, hu.ui());
    ASSERT_TRUE(run_to_end());
    for (const auto& f : app->batch.files) {
        EXPECT_EQ(f.status, FileStatus::Failed);
        EXPECT_EQ(f.note, "batch worker error: engine crashed");
    }
    ASSERT_TRUE(app->batch.summary);
    EXPECT_EQ(app->batch.summary->failed, 3u);
    EXPECT_EQ(app->batch.failed, 3u);
    // std::get throws if the last event is not BatchCompleted, which fails the test.
    const auto& completed = std::get<AuditEvent::BatchCompleted>(run_events().back().value);
    EXPECT_EQ(completed.files_failed, 3u);
}

TEST_F(BatchFixture, NoThreadCanStartSoEveryFileFailsAndTheRunEnds) {
    png("a.png");
    png("b.png");
    open_folder(*app, hu.ui(), files());
    {
        // Stacks larger than the address space: the system refuses every thread.
        DefaultStack huge(size_t(1) << 47);
        ASSERT_TRUE(huge.ok());
        // The batch is started inside the scope, so its threads get the huge default. The old
        // default is back before the run is driven to its end.
        view_batch::start_batch(*app, hu.ui());
    }
    ASSERT_TRUE(run_to_end());
    for (const auto& f : app->batch.files) {
        EXPECT_EQ(f.status, FileStatus::Failed);
        ASSERT_TRUE(f.note);
        // An rfind at position 0 returning 0 is a starts-with check; the text after the prefix
        // comes from the system and varies.
        EXPECT_EQ(f.note->rfind("could not start a batch worker: start thread: ", 0), 0u) << *f.note;
    }
    ASSERT_TRUE(app->batch.summary);
    EXPECT_EQ(app->batch.summary->failed, 2u);
    EXPECT_EQ(app->batch.summary->done, 0u);
    // No worker ran, so only the start and the completion are logged.
    EXPECT_EQ(kinds(run_events()), (std::vector<std::string>{"batch_started", "batch_completed"}));
}

TEST_F(BatchFixture, SupervisorThatCannotStartStopsTheRunAndFailsTheRest) {
    for (const char* name : {"a.pdf", "b.pdf", "c.pdf", "d.pdf"}) text_pdf(name, 2);
    open_folder(*app, hu.ui(), files());
    app->batch.workers = 1;
    app->batch.dpi = 100;
    int calls = 0;
    // The first launch and any after the second go to launch_thread; the second fails. The
    // expected notes show that this second launch is the supervisor's.
    const view_batch::ThreadLauncher refuse_second = [&](std::function<void()> body) -> Result<std::thread> {
        if (++calls == 2) return fail("start thread: Resource temporarily unavailable");
        return view_batch::launch_thread(std::move(body));
    };
    view_batch::start_batch(*app, hu.ui(), refuse_second);
    ASSERT_TRUE(run_to_end());
    size_t failed = 0;
    for (const auto& f : app->batch.files) {
        EXPECT_NE(f.status, FileStatus::Running);
        EXPECT_NE(f.status, FileStatus::Queued);
        if (f.status == FileStatus::Failed) {
            ++failed;
            EXPECT_EQ(f.note, "could not start the batch supervisor: start thread: Resource temporarily unavailable");
        }
    }
    // Of four files, one may already be with the worker when the supervisor fails, and it may end
    // in another state.
    EXPECT_GE(failed, 3u);  // at most the file the worker had taken ends otherwise
    ASSERT_TRUE(app->batch.summary);
    EXPECT_EQ(app->batch.summary->failed, failed);
    EXPECT_EQ(kinds(run_events()).back(), "batch_completed");
}

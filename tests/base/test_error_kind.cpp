// The kind of an error: set where it is raised and kept under added context.

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/process.hpp"

// Two ways to stop a run: a predicate that is true at once, so the run ends before sh starts, and
// one true only from its second call, so sh is started and then stopped while it sleeps.
TEST(ErrorKind, AStoppedRunIsKnownByItsKindUnderAddedContext) {
    const struct {
        const char* name;
        std::function<bool()> stop;
        std::vector<std::string> args;
    } cases[] = {
        {"stopped before the start", [] { return true; }, {"-c", "exit 0"}},
        // Asked before the start (false), then while the child sleeps.
        {"stopped while running", [asked = 0]() mutable { return ++asked > 1; }, {"-c", "exec sleep 30"}},
    };
    for (const auto& c : cases) {
        // Starts as a failure of kind other, as a plain fail gives, so a stopped kind below can
        // only come from the run's own result.
        Result<process::Output> r = fail("not run");
        {
            // The StopWhen lives only for this block, so its predicate applies to this one run and
            // is gone before the checks.
            const process::StopWhen stop(c.stop);
            r = process::run("/bin/sh", c.args);
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), Error::Kind::stopped) << c.name;
        EXPECT_EQ(r.error().outermost(), process::kStoppedText) << c.name;
        // Each context is put ahead of the text, giving "batch item 1: recognise page 3: …", while
        // the kind stays stopped.
        const Error wrapped = r.error().context("recognise page 3").context("batch item 1");
        EXPECT_EQ(wrapped.kind(), Error::Kind::stopped) << c.name;
        EXPECT_EQ(wrapped.full(), fmt::format("batch item 1: recognise page 3: {}", process::kStoppedText)) << c.name;
        EXPECT_EQ(with_context(std::move(r), "outer").error().kind(), Error::Kind::stopped) << c.name;
    }
}

TEST(ErrorKind, TheOperatingSystemsFailuresAreIoAndOthersAreOther) {
    auto missing = process::run("/nonexistent/torvanel-no-such-program", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Error::Kind::io) << missing.error().full();
    // Failures the system reports, whether from starting a program or from an errno, are io; a
    // plain fail, formatted or not, is other; a kind given to fail stays under added context.
    EXPECT_EQ(Error::from_errno(ENOENT).context("open x").kind(), Error::Kind::io);
    EXPECT_EQ(fail("plain").error().kind(), Error::Kind::other);
    EXPECT_EQ(fail("{} {}", 1, 2).error().kind(), Error::Kind::other);
    EXPECT_EQ(fail(Error::Kind::format, "bad").error().context("read").kind(), Error::Kind::format);
}

// A batch file is read only as the file the folder walk found: one swapped
// for a symbolic link after loading fails, and nothing of the file the link
// names is logged under the folder's path.

#include <gtest/gtest.h>

#include "app/core/evidence.hpp"
#include "batch_fixture.hpp"

using namespace batch_test;

TEST_F(BatchFixture, AFileSwappedForALinkAfterLoadingFails) {
    png("a.png", "First exhibit");
    const fs::path swapped = png("b.png", "Second exhibit");
    fs::create_directories(root / "outside");
    const fs::path outside = root / "outside" / "secret.png";
    test_support::write_png(test_support::render_text(600, 160, {{"Outside file", 20, 100, 48}}), outside);
    open_folder(*app, hu.ui(), files());
    ASSERT_EQ(app->batch.files.size(), 2u);

    fs::remove(swapped);
    fs::create_symlink(outside, swapped);
    view_batch::start_batch(*app, hu.ui());
    ASSERT_TRUE(run_to_end());

    const auto& f = app->batch.files;
    EXPECT_EQ(f[0].status, FileStatus::Done);
    EXPECT_EQ(f[1].status, FileStatus::Failed);
    EXPECT_EQ(f[1].note,
              "open evidence file read-only at " + swapped.string() + ": not a regular file but a symbolic link");
    EXPECT_FALSE(f[1].sha256);
    const std::string outside_digest = VerifiedEvidence::open(outside)->sha256_hex;
    int verified = 0;
    for (const auto& e : entries()) {
        if (const auto* v = std::get_if<AuditEvent::EvidenceVerified>(&e.event.value)) {
            ++verified;
            EXPECT_NE(v->sha256_hex, outside_digest) << v->path;
            EXPECT_NE(v->path, swapped.string());
        }
    }
    EXPECT_EQ(verified, 1);
}

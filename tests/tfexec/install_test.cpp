/*
 * Checks how one exact terraform version is found on disk, and how it is installed from a signed
 * release that a fake HTTPS server offers. The install tests publish a release in the Archive,
 * adjust its settings or the server's delays, call Install, and then look at the result and the
 * files left behind. The server's request counts show how far an install got and whether work was
 * shared. Delays on single paths hold one install at a known point, so that other threads meet it
 * while it is still at work.
 */
#include "tfexec/install.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/context.h"
#include "release_support.h"
#include "tfexec/terraform.h"

namespace tfexec {
namespace {

namespace fs = std::filesystem;
using tfexec_test::Archive;
using tfexec_test::Scratch;
using tfexec_test::ScopedPath;
using tfexec_test::StandinAs;
using ::testing::HasSubstr;

const SemVer kV185 = SemVer::Must("1.8.5");

// A missing directory gives an empty list, because the error_code form of the iterator then equals
// the end. Sorting is needed as directory order is unspecified.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FindExact, SearchesPathThenExtraDirsForTheExactVersion) {
  Scratch dir;
  const std::string older = fs::path(StandinAs(dir, "old", "1.4.6")).parent_path();
  const std::string newer = fs::path(StandinAs(dir, "new", "1.8.5")).parent_path();
  const std::string install = fs::path(StandinAs(dir, "install", "1.8.5")).parent_path();
  // This one stands first on PATH and would print the wanted version, yet the search must pass
  // over it.
  dir.Write("noexec/terraform", "#!/bin/sh\necho Terraform v1.8.5\n");
  auto ctx = core::Context::Background();
  {
    // The install directory also holds 1.8.5, so the expected result shows that PATH is searched
    // before the extra directories.
    ScopedPath path(dir / "noexec" + ":" + older + ":" + newer);
    auto found = FindExact(ctx, kV185, {install});
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, newer + "/terraform");
  }
  {
    // PATH now has only 1.4.6. A different version is no match, so the extra directory supplies
    // the binary.
    ScopedPath path(older);
    auto found = FindExact(ctx, kV185, {install});
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, install + "/terraform");
    auto none = FindExact(ctx, SemVer::Must("0.14.11"), {install});
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().Is(ErrNoSuitableBinary));
    EXPECT_THAT(none.error().message(), HasSubstr("no suitable terraform binary could be found: "));
  }
}

// Each test starts with an empty PATH, so a terraform on the machine can't be taken for the
// installed one. The archive is built from dir, which must therefore be declared first.
class InstallTest : public ::testing::Test {
 protected:
  Scratch dir;
  Archive archive{dir};
  std::string installDir = dir / "tfinstall";
  core::Context ctx = core::Context::Background();
  ScopedPath path{""};

  // After a failure there may be no binary in the install directory and no "-install" working
  // entry beside it.
  void ExpectNothingLeft() {
    EXPECT_THAT(Entries(installDir), ::testing::IsEmpty());
    for (const auto& e : Entries(dir.str())) EXPECT_THAT(e, ::testing::Not(HasSubstr("-install")));
  }
};

TEST_F(InstallTest, InstallsTheVerifiedRelease) {
  archive.Publish("1.8.5");
  auto got = Install(ctx, kV185, installDir, archive.Settings());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, installDir + "/terraform");
  EXPECT_EQ(Entries(installDir), std::vector<std::string>{"terraform"});
  EXPECT_EQ(fs::status(*got).permissions() & fs::perms(0755), fs::perms(0755));
  // The directory it made is private.
  EXPECT_EQ(fs::status(installDir).permissions() & fs::perms::all, fs::perms::owner_all);
  auto found = FindExact(ctx, kV185, {installDir});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, *got);
  // The order matters: the checksums and their signature come first, and the archive is fetched
  // last.
  EXPECT_EQ(archive.Server().Requests(),
            (std::vector<std::string>{Archive::Path("1.8.5", Archive::SumsName("1.8.5")),
                                      Archive::Path("1.8.5", Archive::SumsName("1.8.5") + ".sig"),
                                      Archive::Path("1.8.5", Archive::ZipName("1.8.5"))}));
  for (const auto& e : Entries(dir.str())) EXPECT_THAT(e, ::testing::Not(HasSubstr("-install")));

  // Installed once, it is used as it stands.
  ASSERT_TRUE(Install(ctx, kV185, installDir, archive.Settings()));
  // The count is still 1 after the second Install, so that call downloaded nothing.
  EXPECT_EQ(archive.Count(Archive::Path("1.8.5", Archive::ZipName("1.8.5"))), 1u);
}

TEST_F(InstallTest, RefusesUnverifiedReleases) {
  struct Case {
    const char* name;
    std::string sum;
    bool badSignature;
    std::function<void(InstallSettings&)> change;
    const char* error;
    // Only the checksum case needs the archive itself to fail. The others must stop before it is
    // requested.
    bool downloadsArchive;
  } cases[] = {
      {"checksum", fakes::Sha256Hex("something else"), false, nullptr, "checksum mismatch for terraform_1.8.5_linux_amd64.zip", true},
      {"signature", "", true, nullptr, "signature verification of terraform_1.8.5_SHA256SUMS failed", false},
      {"no keyring", "", false, [](InstallSettings& s) { s.Keyring.clear(); }, "a keyring is required", false},
      {"plain http", "", false,
       [](InstallSettings& s) { s.BaseURL = "http" + s.BaseURL.substr(5); }, "is not an https URL", false},
      {"untrusted certificate", "", false, [](InstallSettings& s) { s.CAFile.clear(); }, "error downloading", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    archive.Publish("1.8.5", c.sum, c.badSignature);
    // The server's counts run on through all cases, so each case compares against its own starting
    // value.
    const size_t before = archive.Count(Archive::Path("1.8.5", Archive::ZipName("1.8.5")));
    auto settings = archive.Settings();
    if (c.change) c.change(settings);
    auto got = Install(ctx, kV185, installDir, settings);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), HasSubstr(c.error));
    EXPECT_EQ(archive.Count(Archive::Path("1.8.5", Archive::ZipName("1.8.5"))) - before, c.downloadsArchive ? 1u : 0u);
    // This also protects the next case: a binary left here would be used as it stands, and that
    // Install would succeed unchecked.
    ExpectNothingLeft();
  }
}

TEST_F(InstallTest, DownloadsAreBounded) {
  struct Case {
    const char* name;
    std::function<void(InstallSettings&)> change;
    const char* error;
  } cases[] = {
      {"archive too large", [](InstallSettings& s) { s.MaxArchiveBytes = 16; },
       "terraform_1.8.5_linux_amd64.zip is larger than the limit of 16 bytes"},
      {"stalled mirror",
       [&](InstallSettings& s) {
         // The server would answer after 10 seconds, but the install may stall for only 1. The
         // 8-second bound below lies between the two, so it holds only if Install gives up by
         // itself.
         archive.Server().Delay(Archive::Path("1.8.5", Archive::SumsName("1.8.5")), std::chrono::seconds(10));
         s.LowSpeedTime = std::chrono::seconds(1);
       },
       "error downloading"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    archive.Publish("1.8.5");
    auto settings = archive.Settings();
    c.change(settings);
    auto start = std::chrono::steady_clock::now();
    auto got = Install(ctx, kV185, installDir, settings);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), HasSubstr(c.error));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << "the lock is not held to the end";
    ExpectNothingLeft();
  }
}

TEST_F(InstallTest, ConcurrentInstallsShareOneDownload) {
  archive.Publish("1.8.5");
  // The slow archive keeps the first install busy long enough for the other two to overlap with
  // it.
  archive.Server().Delay(Archive::Path("1.8.5", Archive::ZipName("1.8.5")), std::chrono::milliseconds(300));
  // Starting from a failure makes a thread that never stored its result show up. The vector isn't
  // resized later, so the references the threads hold stay valid.
  std::vector<core::Result<std::string>> results(3, core::Failf("not run"));
  {
    // The jthreads join when this block ends, so the results are read only after all three are
    // written.
    std::vector<std::jthread> threads;
    for (auto& r : results) threads.emplace_back([&] { r = Install(ctx, kV185, installDir, archive.Settings()); });
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, installDir + "/terraform");
  }
  EXPECT_EQ(archive.Count(Archive::Path("1.8.5", Archive::ZipName("1.8.5"))), 1u);
}

TEST_F(InstallTest, WaiterInstallsItselfWhenTheHolderIsCancelled) {
  archive.Publish("1.8.5");
  const std::string zip = Archive::Path("1.8.5", Archive::ZipName("1.8.5"));
  // Far longer than the test should run, so the first install ends by cancellation and not by
  // finishing.
  archive.Server().Delay(zip, std::chrono::seconds(30));
  auto holderCtx = ctx.WithCancel();
  core::Result<std::string> holder = core::Failf("not run"), waiter = core::Failf("not run");
  std::jthread first([&] { holder = Install(holderCtx, kV185, installDir, archive.Settings()); });
  while (archive.Count(zip) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above has seen the archive request, so the first install is in the middle of its
  // download when the second starts.
  std::jthread second([&] { waiter = Install(ctx, kV185, installDir, archive.Settings()); });
  // Gives the second install time to reach its wait on the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Lifts the delay for the waiter's own download. The holder's request is already under way.
  archive.Server().Delay(zip, std::chrono::milliseconds(0));
  auto start = std::chrono::steady_clock::now();
  holderCtx.Cancel();
  first.join();
  // Well under the 30-second delay, so the cancel must have broken off a download in progress.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  second.join();
  ASSERT_FALSE(holder);
  EXPECT_TRUE(holder.error().Is(core::kCanceled));
  ASSERT_TRUE(waiter) << waiter.error().message();
  // One request is the holder's abandoned download and the other the waiter's own, so nothing
  // half-fetched was reused.
  EXPECT_EQ(archive.Count(zip), 2u);
  EXPECT_EQ(Entries(installDir), std::vector<std::string>{"terraform"});
}

TEST_F(InstallTest, CancelledWaiterStopsWaiting) {
  archive.Publish("1.8.5");
  const std::string zip = Archive::Path("1.8.5", Archive::ZipName("1.8.5"));
  archive.Server().Delay(zip, std::chrono::seconds(30));
  auto holderCtx = ctx.WithCancel();
  std::jthread first([&] { (void)Install(holderCtx, kV185, installDir, archive.Settings()); });
  while (archive.Count(zip) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The waiter's deadline of 200 ms runs out long before the holder's 30-second download could
  // end.
  auto waiterCtx = ctx.WithTimeout(std::chrono::milliseconds(200));
  auto waiter = Install(waiterCtx, kV185, installDir, archive.Settings());
  ASSERT_FALSE(waiter);
  EXPECT_TRUE(waiter.error().Is(core::kDeadlineExceeded));
  // Needed before the test returns: the jthread joins in its destructor and would otherwise sit
  // through the rest of the delay.
  holderCtx.Cancel();
}

}  // namespace
}  // namespace tfexec

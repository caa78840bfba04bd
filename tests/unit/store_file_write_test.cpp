// Saving the variable store: the old or the new complete file at every moment, names planted
// beside the store never followed, a linked store written through, failures reported with the
// file and the reason, and one run at a time on a store.
#include "sim/services/store/store_file_lock.h"
#include "sim/services/store/store_file_writer.h"
#include "sim/services/store/variable_store.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Fixture that gives each test its own empty folder under the system temp directory; the looping
// tests wipe and rebuild that folder themselves for every case.
class StoreFileWrite : public ::testing::Test {
protected:
  void SetUp() override {
    // The folder name joins the process id and the test name, so concurrent test processes and
    // separate tests get separate folders, e.g.
    // "store-file-write-4242-ALinkLoopIsRefusedWithTheReason".
    dir_ = fs::temp_directory_path() /
           ("store-file-write-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left at that name by an earlier run, so names() starts from an empty folder.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Gives the owner full rights back first, because one test leaves the folder read-and-search
    // only, and then remove_all could not delete its entries.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }

  // Builds a one-variable store under the fixed GUID; tests compare a loaded store with a fresh
  // call that uses the same arguments.
  static sim::VariableStore storeWith(const std::u16string &name, std::vector<uint8_t> data) {
    sim::VariableStore s;
    s.put(name, kGuid, {sim::kVarNonVolatile | sim::kVarBootServiceAccess, std::move(data)});
    return s;
  }
  static std::string contents(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    // Reads the whole file as bytes; if the file cannot be opened, the stream yields nothing and
    // the result is an empty string.
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void writeText(const fs::path &file, const std::string &text) {
    std::ofstream(file, std::ios::binary) << text;
  }
  // Every name in the folder: a save must leave nothing behind but the store.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(dir_))
      out.insert(e.path().filename().string());
    return out;
  }

  // A fixed GUID, so that stores built separately compare equal.
  static inline const sim::Guid kGuid = sim::Guid::fromBytes(
      std::array<uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}.data());
  fs::path dir_;
};

// The first save creates the file with owner read and write only. The second, larger save replaces
// it but keeps the group-read bit added in between, and after each save the folder holds nothing
// but nv.bin.
TEST_F(StoreFileWrite, SavesANewStorePrivateAndReplacesAnOldOneKeepingItsPermissions) {
  const auto file = dir_ / "nv.bin";
  const auto first = storeWith(u"A", {1, 2, 3});
  first.save(file);
  EXPECT_EQ(sim::VariableStore::load(file), first);
  // Masking with perms::all keeps set-id and sticky bits out of the comparison.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(names(), std::set<std::string>{"nv.bin"});

  // Adds group read to show that a replacing save keeps the existing file's mode instead of
  // applying its own.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const auto second = storeWith(u"B", std::vector<uint8_t>(5000, 0xA5));
  second.save(file);
  EXPECT_EQ(sim::VariableStore::load(file), second);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(names(), std::set<std::string>{"nv.bin"});
}

TEST_F(StoreFileWrite, ALinkPlantedAtTheOldTemporaryNameIsNeverFollowed) {
  const auto file = dir_ / "nv.bin";
  const auto victim = dir_ / "victim";
  writeText(victim, "precious");
  // A link at the name "nv.bin.tmp" points at the victim; the save must neither write through it
  // nor remove it.
  fs::create_symlink(victim, dir_ / "nv.bin.tmp");
  storeWith(u"A", {7}).save(file);
  EXPECT_EQ(contents(victim), "precious");
  EXPECT_TRUE(fs::is_symlink(dir_ / "nv.bin.tmp"));
  // symlink_status does not follow links, so this shows that nv.bin itself ended up a regular
  // file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  EXPECT_EQ(sim::VariableStore::load(file), storeWith(u"A", {7}));
}

// A store reached through links is written where the links end; the links stay links.
TEST_F(StoreFileWrite, ALinkedStoreIsWrittenThroughToItsTarget) {
  // Each case builds its links in a fresh folder, saves through store, then checks that every link
  // is unchanged and that the content landed at target.
  struct Case {
    const char *what;
    std::vector<std::pair<std::string, std::string>> links; // name -> what it points to
    std::string store;                                      // the name given to save
    std::string target;                                     // where the content must land
    bool targetExists;
  };
  const Case cases[] = {
      {"relative link", {{"nv.bin", "real.bin"}}, "nv.bin", "real.bin", true},
      {"chain of two", {{"a", "b"}, {"b", "sub/real.bin"}}, "a", "sub/real.bin", true},
      {"link to a folder's file",
       {{"nv.bin", "sub/../sub/real.bin"}},
       "nv.bin",
       "sub/real.bin",
       true},
      {"dangling link creates the target",
       {{"nv.bin", "sub/new.bin"}},
       "nv.bin",
       "sub/new.bin",
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "sub");
    // When the target exists, an old store is saved there first, so the save has to replace it. In
    // the dangling case nothing exists at sub/new.bin yet.
    if (c.targetExists)
      storeWith(u"Old", {0}).save(dir_ / c.target);
    for (const auto &[name, to] : c.links)
      fs::create_symlink(to, dir_ / name);
    const auto fresh = storeWith(u"New", {9, 9});
    fresh.save(dir_ / c.store);
    for (const auto &[name, to] : c.links) {
      EXPECT_TRUE(fs::is_symlink(dir_ / name)) << name;
      EXPECT_EQ(fs::read_symlink(dir_ / name), to) << name;
    }
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / c.target)));
    EXPECT_EQ(sim::VariableStore::load(dir_ / c.target), fresh);
    // Both sides are normalized because link text such as "sub/../sub/real.bin" may come back
    // unnormalized.
    EXPECT_EQ(sim::resolveStoreTarget(dir_ / c.store).lexically_normal(),
              (dir_ / c.target).lexically_normal());
  }
}

// "a" and "b" point at each other, so resolution never reaches a file. The save must throw, name
// the path it was given and mention symbolic links, and "a" must still be a link afterwards.
TEST_F(StoreFileWrite, ALinkLoopIsRefusedWithTheReason) {
  fs::create_symlink("b", dir_ / "a");
  fs::create_symlink("a", dir_ / "b");
  try {
    storeWith(u"A", {1}).save(dir_ / "a");
    FAIL() << "a link loop was saved through";
  } catch (const sim::StoreWriteError &e) {
    EXPECT_NE(std::string(e.what()).find((dir_ / "a").string()), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("symbolic links"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(fs::is_symlink(dir_ / "a"));
}

// Ignores SIGXFSZ and caps the size of files this process writes, for the length of a scope: a
// write past the cap then fails with EFBIG, as a full disk fails one with ENOSPC.
class FileSizeCap {
public:
  // Only the soft limit changes and the hard limit is copied unchanged, so the destructor can
  // restore the old soft limit. Ignoring SIGXFSZ makes an oversized write return an error instead
  // of killing the process.
  explicit FileSizeCap(rlim_t bytes) {
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit cap = old_;
    cap.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &cap);
  }
  // Copying is deleted so that exactly one object restores the saved limit and handler.
  FileSizeCap(const FileSizeCap &) = delete;
  FileSizeCap &operator=(const FileSizeCap &) = delete;
  // Restores the limit before the handler, so no write can hit the cap while the default handler
  // is back in place.
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }

private:
  rlimit old_{};
  void (*oldHandler_)(int) = nullptr;
};

// A failed save names the file and the system's reason, leaves the old store whole and no
// temporary file behind.
TEST_F(StoreFileWrite, AFailedSaveKeepsTheOldStoreAndSaysWhy) {
  struct Case {
    const char *what;
    std::string store; // relative to the folder
    std::string reason;
    bool sizeCapped; // the new content does not fit
  };
  const auto old = storeWith(u"Old", {1, 2, 3});
  // 64 KiB is far above the 4096-byte cap, so writing the new content fails partway through.
  const auto big = storeWith(u"Big", std::vector<uint8_t>(64 * 1024, 0x5A));
  const Case cases[] = {
      {"folder missing", "missing/nv.bin", "No such file or directory", false},
      {"target is a folder", "taken", "Is a directory", false},
      {"no room for the new content", "nv.bin", "File too large", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    // "taken" is a folder sitting at a name that one case uses as the store path.
    fs::create_directories(dir_ / "taken");
    // The old store is saved before any cap is set, so it is always written in full.
    old.save(dir_ / "nv.bin");
    const auto before = names();
    try {
      // The cap lives inside the try block, so it is lifted during unwinding before the catch
      // runs, and the checks after it read files without the cap.
      std::optional<FileSizeCap> cap;
      if (c.sizeCapped)
        cap.emplace(4096);
      big.save(dir_ / c.store);
      ADD_FAILURE() << "the save succeeded";
    } catch (const sim::StoreWriteError &e) {
      const std::string message = e.what();
      // The message must contain the path exactly as passed to save, e.g. ".../missing/nv.bin".
      EXPECT_NE(message.find((dir_ / c.store).string()), std::string::npos) << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
    // The same set of names as before means no temporary file was left behind and no new file was
    // created.
    EXPECT_EQ(names(), before);
    EXPECT_EQ(sim::VariableStore::load(dir_ / "nv.bin"), old);
  }
}

TEST_F(StoreFileWrite, AnUnwritableFolderIsReportedWithTheReason) {
  // Root passes permission checks, so the save would succeed and the test would show nothing.
  if (::geteuid() == 0)
    GTEST_SKIP() << "permissions do not stop root";
  const auto file = dir_ / "nv.bin";
  storeWith(u"Old", {1}).save(file);
  // Without write permission on the folder, no entry can be created or renamed inside it.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  // The inner catch checks the reason and then rethrows, so EXPECT_THROW still sees the
  // exception's type.
  EXPECT_THROW(
      {
        try {
          storeWith(u"New", {2}).save(file);
        } catch (const sim::StoreWriteError &e) {
          EXPECT_NE(std::string(e.what()).find("Permission denied"), std::string::npos);
          throw;
        }
      },
      sim::StoreWriteError);
  EXPECT_EQ(sim::VariableStore::load(file), storeWith(u"Old", {1}));
}

TEST_F(StoreFileWrite, ASecondLockOnOneStoreIsRefusedOrWaitsUntilTheFirstIsReleased) {
  const auto store = dir_ / "nv.bin";
  // Held in an optional so the first lock can be released partway through with reset() while the
  // test continues.
  std::optional<sim::StoreFileLock> first(std::in_place, store, sim::StoreFileLock::Wait::Never);
  // The lock file sits beside the store and takes the store's name plus ".lock".
  EXPECT_EQ(first->lockFile(), dir_ / "nv.bin.lock");
  try {
    sim::StoreFileLock second(store, sim::StoreFileLock::Wait::Never);
    FAIL() << "two locks held on one store";
  } catch (const sim::StoreInUseError &e) {
    EXPECT_NE(std::string(e.what()).find(store.string()), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
  }
  // Another store is not held up.
  sim::StoreFileLock other(dir_ / "other.bin", sim::StoreFileLock::Wait::Never);

  std::atomic<bool> acquired = false;
  std::thread waiter([&] {
    sim::StoreFileLock second(store, sim::StoreFileLock::Wait::UntilFree);
    acquired = true;
  });
  // A 50 ms pause gives the waiter time to block; it shows only that the lock was not taken within
  // that window.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(acquired) << "the waiting lock was taken while the first was held";
  // Releasing the first lock must let the waiting thread take it. join returns once the lambda
  // ends and its lock goes out of scope.
  first.reset();
  waiter.join();
  EXPECT_TRUE(acquired);
  // Wait::Never succeeds here only if the thread's lock was released when its scope ended.
  sim::StoreFileLock again(store, sim::StoreFileLock::Wait::Never); // and released again
}

TEST_F(StoreFileWrite, ALinkPlantedAtTheLockFileIsRefused) {
  const auto victim = dir_ / "victim";
  writeText(victim, "precious");
  // A link is planted at the lock file's name. Taking the lock must refuse it with an error naming
  // "nv.bin.lock", and the victim must keep its contents.
  fs::create_symlink(victim, dir_ / "nv.bin.lock");
  try {
    sim::StoreFileLock lock(dir_ / "nv.bin", sim::StoreFileLock::Wait::Never);
    FAIL() << "the lock followed a planted link";
  } catch (const sim::StoreWriteError &e) {
    EXPECT_NE(std::string(e.what()).find("nv.bin.lock"), std::string::npos) << e.what();
  }
  EXPECT_EQ(contents(victim), "precious");
}

} // namespace

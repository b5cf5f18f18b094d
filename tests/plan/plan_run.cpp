/*
 * Describes a reset as text lines in two ways: PlannedActs derives them from the steps of a plan,
 * and RunActs collects them while RunReset really works on the default files, profile and
 * registry. Both use the same wording, so the lists can be compared line by line, and a change to
 * one side's text must be made on the other too. In a run, three wrappers append to one shared
 * list, which keeps the order across files, profile and registry.
 */
#include "tests/plan/plan_run.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "platform/files.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/registry_admin.h"
#include "reset/IniFiles.h"
#include "reset/ResetRun.h"

namespace kalmora::testing {

namespace {

const char* DispositionName(platform::Disposition disposition) {
  switch (disposition) {
    case platform::Disposition::kCreateNew:
      return "new";
    case platform::Disposition::kCreateAlways:
      return "always";
    case platform::Disposition::kOpenExisting:
      // Leaves the switch for the shared return below, which also covers a value outside the
      // enumeration.
      break;
  }
  return "existing";
}

std::string Ok(bool ok) { return ok ? " ok" : " failed"; }

// The delete as the run's backend makes it (one step), and every open with the bytes written to it.
class ActFiles final : public platform::FilesWrapper {
 public:
  ActFiles(platform::Files& target, ActLines& acts) : FilesWrapper(target), acts_(acts) {}

  // Goes straight to the target's combined call, so a delete gives one line. Separate
  // ClearAttributes or RemoveFile calls would leave none.
  bool ClearAttributesAndRemove(const std::string& path) override {
    const bool removed = target().ClearAttributesAndRemove(path);
    acts_.push_back("delete " + path + Ok(removed));
    return removed;
  }
  platform::FileHandle OpenFile(const std::string& path, platform::Access access, std::uint32_t share_mode,
                                platform::Disposition disposition) override {
    const platform::FileHandle file = FilesWrapper::OpenFile(path, access, share_mode, disposition);
    acts_.push_back("open " + path + " " + DispositionName(disposition) + Ok(file.valid()));
    // Starting at 0 makes a file that is created and closed without a write still report "wrote
    // 0".
    if (file.valid() && disposition == platform::Disposition::kCreateAlways) written_[file.value()] = 0;
    return file;
  }
  std::int64_t Write(platform::FileHandle file, const void* buffer, std::uint32_t size) override {
    const std::int64_t count = FilesWrapper::Write(file, buffer, size);
    // Writes add up: 100 and then 28 bytes give "wrote 128" at the close. A failed write adds
    // nothing, and a handle opened with another disposition gets its total here.
    if (count > 0) written_[file.value()] += count;
    return count;
  }
  bool Close(platform::FileHandle file) override {
    if (const auto it = written_.find(file.value()); it != written_.end()) {
      acts_.push_back("wrote " + std::to_string(it->second));
      // Handle values can be used again; a total left behind could be reported for a later file.
      written_.erase(it);
    }
    return FilesWrapper::Close(file);
  }

 private:
  // Owned by RunActs and shared with the other wrappers, so it must outlive them all.
  ActLines& acts_;
  std::map<std::intptr_t, std::int64_t> written_;
};

// What stands in a regular file now; "" for anything else, which is never opened (a FIFO would block).
std::string Bytes(const std::string& path) {
  // With an error code, a missing path answers false instead of throwing.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return "";
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ActProfile final : public platform::ProfileWrapper {
 public:
  ActProfile(platform::Profile& target, ActLines& acts, std::string script)
      : ProfileWrapper(target), acts_(acts), script_(std::move(script)) {}
  bool EraseSection(const std::string& file, const std::string& section) override {
    // Success alone does not tell whether anything was erased, so the whole content is compared
    // before and after. A file missing both times counts as unchanged.
    const std::string before = Bytes(file);
    const bool ok = ProfileWrapper::EraseSection(file, section);
    acts_.push_back("erase " + file + " [" + section + "]" + Ok(ok) +
                    (Bytes(file) == before ? "" : ", changed"));
    return ok;
  }
  bool Flush(const std::string& file) override {
    // Flushes of the script itself leave no line; PlannedActs skips them as well.
    if (file != script_) acts_.push_back("release " + file);
    return ProfileWrapper::Flush(file);
  }

 private:
  ActLines& acts_;
  std::string script_;
};

// Only deletes leave a line; opens, queries, enumerations and closes pass through silently.
class ActRegistry final : public platform::RegistryWrapper {
 public:
  ActRegistry(platform::Registry& target, ActLines& acts) : RegistryWrapper(target), acts_(acts) {}
  bool DeleteKey(platform::KeyHandle base, const std::string& path) override {
    const bool ok = RegistryWrapper::DeleteKey(base, path);
    acts_.push_back("key " + path + Ok(ok));
    return ok;
  }

 private:
  ActLines& acts_;
};

}  // namespace

ActLines PlannedActs(const plan::Plan& plan) {
  ActLines acts;
  // Tells, by file name, whether the next close of that file owes a "wrote" line.
  std::map<std::string, bool> written;
  bool stopped = false;
  for (const plan::Step& step : plan.steps) {
    using Kind = plan::Step::Kind;
    switch (step.kind) {
      case Kind::kRemove:
        acts.push_back("delete " + step.file + Ok(step.ok));
        break;
      case Kind::kOpen:
        acts.push_back("open " + step.file + " " + DispositionName(step.disposition) + Ok(step.ok));
        // A failed open, or one of an existing file, sets this to false, so its close stays
        // silent.
        written[step.file] = step.ok && step.disposition == platform::Disposition::kCreateAlways;
        break;
      case Kind::kClose:
        if (written[step.file]) acts.push_back("wrote " + std::to_string(step.count));
        // Cleared so that a second close without a new open adds no line.
        written[step.file] = false;
        break;
      case Kind::kDeleteKey:
        acts.push_back("key " + step.key + Ok(step.ok));
        break;
      case Kind::kErase:
        // The plan has no file content to compare here, so a count above 0 stands for the change:
        // success with count 0 ends in " ok" alone.
        acts.push_back("erase " + step.file + " [" + step.section + "]" + Ok(step.ok) +
                       (step.ok && step.count > 0 ? ", changed" : ""));
        // The loop goes on after a failed erase, so later steps still give their lines. "stop" is
        // added once at the end, however many erases failed, where RunActs puts it after its
        // catch.
        stopped = stopped || !step.ok;
        break;
      case Kind::kFlush:
        if (step.file != plan.script) acts.push_back("release " + step.file);
        break;
      default:
        break;
    }
  }
  if (stopped) acts.push_back("stop");
  return acts;
}

// Changes real state: the wrappers forward every act to the default engines.
ActLines RunActs(const std::string& script) {
  ActLines acts;
  ActFiles files(platform::DefaultFiles(), acts);
  ActProfile profile(platform::DefaultProfile(), acts, script);
  ActRegistry registry(platform::DefaultRegistry(), acts);
  std::vector<std::string> key_list;
  try {
    reset::RunReset({profile, files, registry, script}, key_list);
  } catch (const reset::EIniFileException&) {
    acts.push_back("stop");
  }
  return acts;
}

// The lister and the judge share one admin, so both look at the same registry.
plan::Sources DefaultSources() {
  platform::RegistryAdmin& admin = platform::LookingRegistryAdmin();
  return {platform::LookingProfile(), platform::DefaultFileLook(), platform::DefaultProfileLook(),
          plan::AdminLister(admin), plan::AdminJudge(admin)};
}

}  // namespace kalmora::testing

#pragma once

#include "install/error.h"
#include "install/layout.h"

#include <filesystem>
#include <string_view>

// Replacing an installed folder by a complete new one so that a crash (kill -9, power loss) at
// any instant leaves the old or the new version whole, and putting things right at the next
// run.
//
// A folder `name` that is replaced goes aside as `.{name}.anterior` beside it, by a rename,
// and the new folder moves in by a second rename; the aside copy is removed only after that,
// by renaming it to `.{name}.descartado` first, so that a half-removed folder only ever bears
// that name. At every instant the folder is therefore either complete (old or new), or
// missing while its aside copy is complete. Recovery reads that state: a missing folder gets
// its aside copy back, an aside copy beside a present folder goes, and a `.descartado` folder
// always goes. Names starting with "." are never app or version names, so none of these can
// collide with an installed folder.
namespace install::swap {

// `.{name}.anterior` beside `target`.
std::filesystem::path aside_of(const std::filesystem::path& target);
// `.{name}.descartado` beside `target`.
std::filesystem::path discarded_of(const std::filesystem::path& target);

// The replaced version of a folder, held aside while an install may still want it back.
// Move-only; destroying a held copy removes it (the install kept the new version). While one
// is held in this process, recovery leaves that folder and its aside copy alone.
class Aside {
 public:
  Aside() = default;
  Aside(Aside&& other) noexcept;
  Aside& operator=(Aside&& other) noexcept;
  Aside(const Aside&) = delete;
  Aside& operator=(const Aside&) = delete;
  ~Aside();

  // True while an old version is held aside.
  explicit operator bool() const { return !target_.empty(); }
  const std::filesystem::path& target() const { return target_; }

  // Puts the old version back in place of what the folder holds now, which is removed. By
  // renames only, so it needs no free space. Errors: `Io`; the copy is then still held.
  Result<void> put_back();

  // Removes the old version (the install kept the new one). Errors are ignored: what is
  // left bears the `.descartado` name, which the next recovery removes.
  void drop();

  // Keeps the old version under the name `keep` (which is replaced) instead of removing it.
  // A failure removes it as `drop` does.
  void keep_as(const std::filesystem::path& keep);

 private:
  friend Result<Aside> replace(const std::filesystem::path& target, const std::filesystem::path& incoming);
  explicit Aside(std::filesystem::path target);

  std::filesystem::path target_;
};

// Replaces the folder `target` by the complete folder `incoming`, by two renames: `target`,
// when it exists, goes aside; `incoming` moves in. Returns the old version held aside (empty
// when there was none). First puts right what an earlier, interrupted swap left beside
// `target`. Errors: `Io`, with `target` as it was and `incoming` where it was. Both must lie on
// one file system.
Result<Aside> replace(const std::filesystem::path& target, const std::filesystem::path& incoming);

// Puts right what a swap of `target` cut short by a crash left (see above); nothing for a
// folder whose aside copy an install of this process holds. Never fails: what cannot be done
// now is left for the next time.
void recover(const std::filesystem::path& target);

// Removes the folder `target` so that what is left of it, should the removal be cut short,
// bears its `.descartado` name. Errors are ignored.
void remove_whole(const std::filesystem::path& target);

// Keeps `recover_app` away from the connector's pointers and the release marker beside them
// while an install of this process changes them: the supervisor's start of the connector runs a
// recovery, which would otherwise take the install's half-written state for one cut short.
// Claimed only once a recovery busy with them is done. Move-only; destroying a claim ends it.
class PointersClaim {
 public:
  PointersClaim() = default;
  explicit PointersClaim(const layout::Suite& suite);
  PointersClaim(PointersClaim&& other) noexcept;
  PointersClaim& operator=(PointersClaim&& other) noexcept;
  PointersClaim(const PointersClaim&) = delete;
  PointersClaim& operator=(const PointersClaim&) = delete;
  ~PointersClaim();

 private:
  void release();

  std::filesystem::path folder_;
};

// `recover` for everything an install of `app` may have left in the data root: `apps/<app>`;
// for the connector also its version folders, a move to version folders cut short, and, left
// alone while a `PointersClaim` holds its pointers, a release marker beside them that is not the
// one of the version `current` names and version folders no pointer names; for other apps a
// `.env` that an earlier launcher parked as `apps/{app}.env-preservado`, which goes back into
// the app folder. Runs before an install touches the app and before the app is started. Never
// fails.
void recover_app(const layout::Suite& suite, std::string_view app);

// Removes the connector's version folders that neither `current` nor `previous` names (none
// without `current`), each renamed to its `.descartado` name first. Errors are ignored.
void prune_connector_versions(const layout::Suite& suite);

// The folder where the connector's tree is built when it moves from a flat install to version
// folders, moved into place by `replace` once complete.
std::filesystem::path connector_tree_in_progress(const layout::Suite& suite);

}  // namespace install::swap

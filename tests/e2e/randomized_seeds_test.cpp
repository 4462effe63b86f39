// Seeded randomized end-to-end test: random operations on two devices and on
// the service directly, random service faults, cancellations and killed
// passes, folders excluded from one device's sync while the service renames,
// moves or trashes them; after each round, passes until quiet (first with the
// exclusions, then with every folder included again) and the invariants users
// care about: convergence, no lost content, idempotence, the deletion guard,
// and a file a device only renamed or moved keeping its item's id.
// Renames to a name's other letter case or Unicode form can leave twins on the
// service: a twin a side reports and leaves out beside the one it keeps is the
// only thing let off convergence and the stuck-failure check.
//
//   VORLIX_E2E_SEED=<n>       replay one seed (prints its operations)
//   VORLIX_E2E_SEEDS=<n>      run seeds 1..n; "<a>-<b>" runs seeds a..b
//   VORLIX_E2E_DEBUG=1        a failing seed also lists the entries rows and the service's items
//   VORLIX_E2E_MIX=exclusions the mix concentrates on excluded folders: both devices exclude,
//                             the service moves excluded folders into each other (the container
//                             then often taking the moved one's name) or into folders it then
//                             trashes or renames, a device makes folders at the names they left,
//                             a device includes its folder again before or after a pass, the
//                             service moves items out of an excluded folder a device wrote and
//                             edited in, a device moves its items into its held places
//                             (with the service moving a folder into the excluded one first),
//                             renames, moves or deletes a folder around its held copy or
//                             around where the service holds its excluded folder (or moves
//                             the copy itself), copies a file into its held copy keeping its
//                             file time and then edits the original, or resets its state
//                             keeping the held copies (now and then before a pass applied
//                             the exclusion); no change a device makes under an excluded
//                             folder or around it (bytes, a deletion, a move) may reach the
//                             service while it is excluded, what a device holds back stays
//                             live unless the service or a device tracking it deleted it,
//                             and an edit made at a tracked file's own path goes up
//   VORLIX_E2E_NO_BTIME=generation  the devices' folders answer no birth time, only an inode
//                             generation number (ext4 made with 128-byte inodes); =none: neither
//                             (some network or FUSE file systems). Meant for the exclusions mix:
//                             a held copy renamed or moved must stay held all the same
//   VORLIX_E2E_REUSE_INODES=1 a folder removed on a device gives its inode number to the next
//                             folder made there, as disk and network file systems do (the
//                             memory one the devices live on never does): with =none above, a
//                             folder made after a held copy was deleted may answer its number
// Without a seed variable, seeds 1..12 run (the CI set).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <random>
#include <ranges>

#include <fmt/format.h>

#include "harness.h"
#include "support/temp_dir.h"
#include "vorlix/hash.h"
#include "vorlix/log.h"
#include "vorlix/store/activity.h"
#include "vorlix/store/config.h"
#include "vorlix/store/entries.h"
#include "vorlix/sync/filters.h"
#include "vorlix/sync/local_move.h"
#include "vorlix/sync/names.h"
#include "vorlix/unicode.h"

namespace vorlix::e2e {
namespace {

using drive_service::Fault;

constexpr int kRounds = 3;
constexpr int kStepsPerRound = 14;
const std::vector<std::string> kFileNames = {"a.txt", "b.txt", "notes.md", "photo.jpg", "été.txt", "x"};
const std::vector<std::string> kFolderNames = {"Docs", "Photos", "Projets", "Archive"};

enum Side { kA = 0, kB = 1, kService = 2 };
constexpr const char* kSideName[] = {"A", "B", "service"};

// The same name in the other letter case (its first ASCII letter) or, for a
// name holding "é", in the other Unicode form: a twin of the name on a device
// that folds either.
std::string twin_spelling(std::string name) {
  const std::string composed = "\xC3\xA9", decomposed = "e\xCC\x81";
  if (name.find(composed) != std::string::npos) {
    for (auto at = name.find(composed); at != std::string::npos; at = name.find(composed, at)) {
      name.replace(at, composed.size(), decomposed);
    }
    return name;
  }
  if (name.find(decomposed) != std::string::npos) return to_nfc(name);
  const auto letter = std::ranges::find_if(name, [](unsigned char c) { return std::isalpha(c) != 0; });
  if (letter != name.end()) {
    const auto c = static_cast<unsigned char>(*letter);
    *letter = static_cast<char>(std::islower(c) ? std::toupper(c) : std::tolower(c));
  }
  return name;
}
std::string name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}
std::string join(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}
// `folder` itself or a path beneath it; every path lies under the root "".
bool under(const std::string& path, const std::string& folder) {
  return folder.empty() || path == folder || path.starts_with(folder + "/");
}

class World {
 public:
  explicit World(std::uint64_t seed)
      : seed_(seed), rng_(seed), cloud_(options(seed)), a_(cloud_, dir_.path(), "poste-a"),
        b_(cloud_, dir_.path(), "poste-b") {
    const char* mix = std::getenv("VORLIX_E2E_MIX");
    exclusions_mix_ = mix && std::string_view(mix) == "exclusions";
  }

  // Runs the whole story of the seed; answers the failure report, empty when every invariant held.
  std::string run() {
    try {
      for (round_ = 1; round_ <= kRounds; ++round_) {
        log("--- tour {}", round_);
        for (int step = 0; step < kStepsPerRound; ++step) {
          if (pick(100) < 60) {
            const std::size_t logged = log_.size();
            random_operation();
            if (log_.size() > logged) acts(actor_);  // it did something
          } else {
            random_pass();
          }
        }
        cloud_.service().clear_faults();
        settle();
        if (!problems_.empty()) break;
      }
    } catch (const std::exception& e) {
      problems_.push_back(std::string("exception: ") + e.what());
    }
    if (problems_.empty()) return {};
    std::string out = fmt::format("graine {} en échec (rejouer: VORLIX_E2E_SEED={} e2e_tests --gtest_filter='Randomized.*')\n",
                                  seed_, seed_);
    for (const auto& p : problems_) out += "  ! " + p + "\n";
    out += "journal:\n";
    for (const auto& l : log_) out += "  " + l + "\n";
    try {
      if (std::getenv("VORLIX_E2E_DEBUG")) {
        for (int side : {kA, kB}) {
          const auto rows = store::load_entries(device(side).store());  // set-aside rows too
          for (const auto& e : rows.value_or(std::vector<store::Entry>{})) {
            out += fmt::format("  entrée {} {} {} {} {} {}\n", kSideName[side], e.rel_path, e.remote_id, e.remote_updated_at,
                               e.remote_hash.value_or("-").substr(0, 8), e.status + " nom=" + e.name +
                                   " parent=" + e.parent_remote_id.value_or("-").substr(0, 8));
          }
        }
        for (int side : {kA, kB}) {
          auto rows = store::list_recent_activity(device(side).store(), 60);
          if (!rows) continue;
          for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
            out += fmt::format("  activité {} {} {} {}\n", kSideName[side], it->action, it->rel_path, it->detail.value_or(""));
          }
        }
        for (const auto& [path, item] : cloud_.live()) {
          out += fmt::format("  service {} {} {} {}\n", path, item.id, item.updated_at, item.content_hash.substr(0, 8));
        }
      }
      out += "état final:\n" + diff_trees(a_.tree(), {}, "A", "-") + diff_trees(b_.tree(), {}, "B", "-") +
             diff_trees(cloud_.tree(), {}, "service", "-");
    } catch (const std::exception& e) {
      out += std::string("état final illisible: ") + e.what() + "\n";
    }
    return out;
  }

 private:
  static drive_service::Options options(std::uint64_t seed) {
    drive_service::Options o;
    o.seed = seed;
    o.page_size = 7;  // several feed pages per enumeration
    return o;
  }

  template <typename... Args>
  void log(fmt::format_string<Args...> f, Args&&... args) {
    log_.push_back(fmt::format(f, std::forward<Args>(args)...));
  }
  std::uint64_t pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  template <typename T>
  const T& choose(const std::vector<T>& v) {
    return v[pick(v.size())];
  }
  Device& device(int side) { return side == kA ? a_ : b_; }

  std::string new_content() {
    std::string c = fmt::format("graine {} tour {} contenu {}", seed_, round_, ++counter_);
    // Now and then a body large enough to be cut mid-transfer.
    if (pick(100) < 15) c += std::string(200'000 + pick(800'000), static_cast<char>('a' + pick(26)));
    return c;
  }

  Tree tree_of(int side) { return side == kService ? cloud_.tree() : device(side).tree(); }

  // ---- operations ----
  void random_operation() {
    if (exclusions_mix_ && pick(100) < 60) {
      excluded_shape_operation();
      return;
    }
    const int side = static_cast<int>(pick(3));
    actor_ = side;
    const Tree tree = tree_of(side);
    std::vector<std::string> files, folders{""};
    for (const auto& [path, content] : tree) (content == kFolder ? folders : files).push_back(path);
    std::vector<std::string> real_folders(folders.begin() + 1, folders.end());

    auto free_name = [&](const std::string& parent, const std::vector<std::string>& pool) -> std::optional<std::string> {
      const auto candidates = free_names(tree, parent, pool);
      if (candidates.empty()) return std::nullopt;
      return choose(candidates);
    };
    auto contents_under = [&](const std::string& folder) {
      std::vector<std::string> out;
      for (const auto& [path, content] : tree) {
        if (content != kFolder && under(path, folder)) out.push_back(content);
      }
      return out;
    };
    auto destroyed = [&](const std::vector<std::string>& contents) {
      if (side == kService) return;  // the service keeps what it trashes; an edit is accounted for below
      for (const auto& c : contents) destroyed_[c].insert(side);
    };

    const auto kind = pick(118);
    if (kind >= 110) {
      exclusion_operation(side == kService ? static_cast<int>(pick(2)) : side);
      return;
    }
    if (kind >= 100) {
      crossed_operation(side, files, real_folders, kind - 100, free_name, contents_under, destroyed);
      return;
    }
    if (kind < 25 || files.empty()) {  // create a file
      const std::string parent = choose(folders);
      auto name = free_name(parent, kFileNames);
      if (!name) return;
      const std::string path = join(parent, *name), content = new_content();
      log("{}: crée {} ({} octets)", kSideName[side], path, content.size());
      if (side == kService) {
        cloud_.create_file(path, content);
      } else {
        write_here(side, path, content);
      }
    } else if (kind < 45) {  // edit
      const std::string path = choose(files);
      const std::string content = new_content();
      log("{}: modifie {}", kSideName[side], path);
      destroyed({tree.at(path)});
      if (side == kService) {
        cloud_.edit(path, content);
      } else {
        write_here(side, path, content);
      }
    } else if (kind < 57) {  // rename a file or a folder in place, now and then to its own name's twin spelling
      const bool folder = !real_folders.empty() && pick(3) == 0;
      const std::string path = folder ? choose(real_folders) : choose(files);
      auto name = pick(4) == 0 ? std::optional(twin_spelling(name_of(path)))
                               : free_name(parent_of(path), folder ? kFolderNames : kFileNames);
      if (!name || tree.contains(join(parent_of(path), *name))) return;  // that spelling may stand there already
      log("{}: renomme {} en {}", kSideName[side], path, *name);
      if (side == kService) {
        cloud_.rename(path, *name);
      } else {
        move_here(side, path, join(parent_of(path), *name));
      }
    } else if (kind < 67) {  // move to another folder
      const bool folder = !real_folders.empty() && pick(3) == 0;
      const std::string path = folder ? choose(real_folders) : choose(files);
      std::vector<std::string> targets;
      for (const auto& f : folders) {
        if (f != parent_of(path) && !under(f, path)) targets.push_back(f);
      }
      if (targets.empty()) return;
      const std::string target = choose(targets);
      const std::string name = name_of(path);
      if (!free_name(target, {name})) return;
      log("{}: déplace {} dans /{}", kSideName[side], path, target);
      if (side == kService) {
        cloud_.move(path, target);
      } else {
        move_here(side, path, join(target, name));
      }
    } else if (kind < 77) {  // delete a file
      const std::string path = choose(files);
      log("{}: supprime {}", kSideName[side], path);
      destroyed({tree.at(path)});
      if (side == kService) {
        cloud_.trash(path);
      } else {
        remove_here(side, path);
      }
    } else if (kind < 87) {  // create a folder
      const std::string parent = choose(folders);
      if (std::ranges::count(parent, '/') >= 2) return;
      auto name = free_name(parent, kFolderNames);
      if (!name) return;
      log("{}: crée le dossier {}", kSideName[side], join(parent, *name));
      if (side == kService) {
        cloud_.create_folder(join(parent, *name));
      } else {
        device(side).mkdir(join(parent, *name));
      }
    } else if (kind < 96) {  // delete a folder with its content
      if (real_folders.empty()) return;
      const std::string path = choose(real_folders);
      log("{}: supprime le dossier {}", kSideName[side], path);
      destroyed(contents_under(path));
      if (side == kService) {
        cloud_.trash(path);
      } else {
        remove_here(side, path);
      }
    } else if (side != kService) {  // the folder emptied at once
      log("{}: vide tout le dossier", kSideName[side]);
      destroyed(contents_under(""));
      for (const auto& [path, content] : tree) {
        if (parent_of(path).empty()) remove_here(side, path);
      }
    }
  }

  // Operations that make two sides' changes meet under one name, or turn an
  // item into the other kind in place.
  template <typename FreeName, typename ContentsUnder, typename Destroyed>
  void crossed_operation(int side, const std::vector<std::string>& files,
                         const std::vector<std::string>& real_folders, std::uint64_t which, FreeName& free_name,
                         ContentsUnder& contents_under, Destroyed& destroyed) {
    const int other = side == kA ? kB : kA;  // a device, or the service acting as the other side
    if (which < 3) {  // a folder made on one side, a file of the same name on the other
      auto name = free_name("", kFileNames);
      const int folder_side = side == kService ? kA : side;
      const int file_side = which == 0 ? kService : (folder_side == kA ? kB : kA);
      if (!name || tree_of(folder_side).contains(*name) || tree_of(file_side).contains(*name)) return;
      const std::string inside = new_content(), content = new_content();
      log("{}: crée le dossier {} avec un fichier, {}: crée le fichier {}", kSideName[folder_side], *name,
          kSideName[file_side], *name);
      device(folder_side).mkdir(*name);
      device(folder_side).write(*name + "/f.txt", inside);
      if (file_side == kService) {
        cloud_.create_file(*name, content);
      } else {
        device(file_side).write(*name, content);
      }
    } else if (which < 5) {  // a file turned into a folder holding it
      if (side == kService || files.empty()) return;
      const std::string path = choose(files);
      auto t = free_name(parent_of(path), kFileNames);
      if (!t) return;
      log("{}: remplace {} par un dossier qui le contient", kSideName[side], path);
      const std::string aside = join(parent_of(path), *t);
      move_here(side, path, aside);
      device(side).mkdir(path);
      move_here(side, aside, join(path, "f"));
    } else if (which < 7) {  // a folder replaced by a file
      if (side == kService || real_folders.empty()) return;
      const std::string path = choose(real_folders);
      log("{}: remplace le dossier {} par un fichier", kSideName[side], path);
      destroyed(contents_under(path));
      remove_here(side, path);
      device(side).write(path, new_content());
    } else if (!files.empty()) {  // a rename onto a name the other side then takes
      if (side == kService) return;
      const std::string path = choose(files);
      auto name = free_name(parent_of(path), kFileNames);
      if (!name) return;
      const std::string to = join(parent_of(path), *name);
      const int taker = which == 7 ? kService : other;
      const Tree taker_tree = tree_of(taker);
      const std::string parent = parent_of(path);
      const auto parent_there = taker_tree.find(parent);
      const bool parent_folder = parent.empty() || (parent_there != taker_tree.end() && parent_there->second == kFolder);
      if (taker_tree.contains(to) || !parent_folder) return;
      log("{}: renomme {} en {}, {}: crée {}", kSideName[side], path, *name, kSideName[taker], to);
      move_here(side, path, to);
      if (taker == kService) {
        cloud_.create_file(to, new_content());
      } else {
        device(taker).write(to, new_content());
      }
      acts(taker);  // the name the move took is someone else's now
    }
  }

  // A device excludes a folder of the service from its sync (or includes its
  // folder again); the service then often renames, moves or trashes it.
  void exclusion_operation(int side, bool service_follows = true) {
    if (excluded_[side]) {
      log("{}: ré-inclut le dossier exclu", kSideName[side]);
      set_exclusion(side, std::nullopt);
      return;
    }
    const Tree tree = cloud_.tree();
    std::vector<std::string> folders;
    for (const auto& [path, content] : tree) {
      if (content == kFolder) folders.push_back(path);
    }
    if (folders.empty()) return;
    const std::string path = choose(folders);
    log("{}: exclut le dossier {}", kSideName[side], path);
    set_exclusion(side, *cloud_.id_at(path));
    auto free_in = [&](const std::string& parent, const std::vector<std::string>& pool) {
      std::vector<std::string> out;
      for (const auto& n : pool) {
        const std::string key = sync::collision_key(join(parent, n));
        if (!std::ranges::any_of(tree, [&](const auto& kv) { return sync::collision_key(kv.first) == key; })) {
          out.push_back(n);
        }
      }
      return out;
    };
    if (!service_follows) return;
    const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    switch (pick(4)) {
      case 1:
        if (auto names = free_in(parent_of(path), kFolderNames); !names.empty()) {
          const std::string to = choose(names);
          log("service: renomme le dossier exclu {} en {}", path, to);
          cloud_.rename(path, to);
          freed_.push_back(path);
        }
        break;
      case 2: {
        std::vector<std::string> targets;
        for (const auto& f : folders) {
          if (!under(f, path) && f != parent_of(path) && !free_in(f, {name}).empty()) targets.push_back(f);
        }
        if (parent_of(path) != "" && !free_in("", {name}).empty()) targets.push_back("");
        if (targets.empty()) break;
        const std::string target = choose(targets);
        log("service: déplace le dossier exclu {} dans /{}", path, target);
        cloud_.move(path, target);
        freed_.push_back(path);
        break;
      }
      case 3:
        log("service: supprime le dossier exclu {}", path);
        cloud_.trash(path);
        break;
      default: break;
    }
  }

  // Where the service holds the live item `id` now, if it does.
  std::optional<std::string> path_of(const std::string& id) {
    for (const auto& [path, item] : cloud_.live()) {
      if (item.id == id) return path;
    }
    return std::nullopt;
  }
  // Whether `name` is free in the service's folder `parent` (no twin spelling either).
  bool free_on_service(const std::string& parent, const std::string& name) {
    const std::string key = sync::collision_key(join(parent, name));
    return std::ranges::none_of(cloud_.tree(), [&](const auto& kv) { return sync::collision_key(kv.first) == key; });
  }
  // The service moves or renames an excluded folder: its old path is a name a device may take.
  void service_moves(const std::string& path, const std::string& target) {
    log("service: déplace le dossier {} dans /{}", path, target);
    cloud_.move(path, target);
    freed_.push_back(path);
  }
  void service_renames(const std::string& path, const std::string& name) {
    log("service: renomme le dossier {} en {}", path, name);
    cloud_.rename(path, name);
    freed_.push_back(path);
  }

  // The exclusions mix: shapes where what one device holds back meets what
  // the service and the other device do with those folders and their names.
  void excluded_shape_operation() {
    actor_ = kService;  // the service and both devices take turns in these shapes
    std::vector<int> excluding;
    for (int side : {kA, kB}) {
      if (excluded_[side] && path_of(*excluded_[side])) excluding.push_back(side);
    }
    const auto which = pick(16);
    if (which >= 13) {
      around_held_places(which - 13, excluding);
      return;
    }
    if (which >= 10 && !excluding.empty()) {
      const int side = choose(excluding);
      if (which == 10) {
        moved_out_of_excluded(side);
      } else {
        moved_into_held_place(side, which == 12);
      }
      return;
    }
    if (which < 3 || (which < 8 && excluding.size() < 2 - (which >= 6))) {  // exclusions on both devices first
      const Tree tree = cloud_.tree();
      if (std::ranges::count(tree | std::views::values, kFolder) < 3) {  // folders to exclude and move
        std::vector<std::string> names;
        for (const auto& n : kFolderNames) {
          if (free_on_service("", n)) names.push_back(n);
        }
        if (names.empty()) return;
        const std::string folder = choose(names), file = join(folder, choose(kFileNames));
        log("service: crée le dossier {} avec {}", folder, file);
        cloud_.create_folder(folder);
        cloud_.create_file(file, new_content());
        return;
      }
      if (excluding.size() < 2) exclusion_operation(excluded_[kA] ? kB : kA, pick(2) == 0);
      return;
    }
    switch (which < 6 ? 1 : which < 8 ? 2 : which < 9 ? 3 : which < 10 ? 4 + pick(2) : 0) {
      case 1: {  // one excluded folder into the other, the container now and then taking its name
        const int from_side = static_cast<int>(pick(2));
        const std::string from = *path_of(*excluded_[from_side]), into = *path_of(*excluded_[1 - from_side]);
        if (under(into, from) || under(from, into) || !free_on_service(into, name_of(from))) return;
        service_moves(from, into);
        if (pick(2) == 0 && free_on_service(parent_of(into), name_of(from))) service_renames(into, name_of(from));
        break;
      }
      case 2: {  // an excluded folder into another folder, which the service then leaves, trashes or renames
        const std::string from = *path_of(*excluded_[choose(excluding)]);
        std::vector<std::string> targets;
        for (const auto& [path, content] : cloud_.tree()) {
          if (content == kFolder && !under(path, from) && path != parent_of(from) && free_on_service(path, name_of(from))) {
            targets.push_back(path);
          }
        }
        if (targets.empty()) return;
        const std::string into = choose(targets);
        service_moves(from, into);
        const auto then = pick(3);
        if (then == 0) break;
        if (then == 1) {
          log("service: supprime le dossier {}", into);
          cloud_.trash(into);
        } else {
          std::vector<std::string> names;
          for (const auto& n : kFolderNames) {
            if (free_on_service(parent_of(into), n)) names.push_back(n);
          }
          if (!names.empty()) service_renames(into, choose(names));
        }
        break;
      }
      case 3: {  // a device makes a folder, with a file, at a name an excluded folder left
        if (freed_.empty()) return;
        const std::string path = choose(freed_);
        const int side = static_cast<int>(pick(2));
        const Tree here = device(side).tree();
        const auto parent = here.find(parent_of(path));
        if (here.contains(path) || (!parent_of(path).empty() && (parent == here.end() || parent->second != kFolder))) {
          return;
        }
        const std::string file = join(path, choose(kFileNames)), content = new_content();
        log("{}: crée le dossier {} avec {}", kSideName[side], path, file);
        device(side).mkdir(path);
        device(side).write(file, content);
        break;
      }
      case 4:  // included again at once, before any pass saw the service's change
        if (!excluding.empty()) {
          const int side = choose(excluding);
          log("{}: ré-inclut le dossier exclu", kSideName[side]);
          set_exclusion(side, std::nullopt);
        }
        break;
      case 5:  // included again right after a pass
        if (!excluding.empty()) {
          const int side = choose(excluding);
          guarded(side, [&] { return outcome(device(side).pass()); }, "passe");
          log("{}: ré-inclut le dossier exclu", kSideName[side]);
          set_exclusion(side, std::nullopt);
        }
        break;
      default: break;
    }
  }

  // Where the device's copy of its excluded folder lies: its row's path, or
  // where the user has moved it since the device's last pass; none once the
  // user deleted it (what is made at its name then is new).
  std::optional<std::string> held_copy(int side) {
    if (!excluded_[side] || copy_gone_[side]) return std::nullopt;
    if (copy_moved_to_[side]) return copy_moved_to_[side];
    auto row = store::entry_by_id(device(side).store(), *excluded_[side]);
    if (!row || !*row) return std::nullopt;
    return (*row)->rel_path;
  }
  // The user writes a file; bytes written in a held place while excluded must not leave.
  void write_here(int side, const std::string& path, const std::string& content) {
    superseded_edits(side, path);
    edit_at_its_path(side, path);
    const auto place = held_place_at(side, path);
    if (place && device(side).exists(path)) edited_in_held_place(side, path);
    device(side).write(path, content);
    if (place) hold_bytes(side, *place, content);
  }
  // Bytes made or moved into the held place `place_id`: held at once in the
  // excluded folder's copy; in a folder the service has just moved into the
  // excluded one, from when the device has seen it there (see_held_places).
  void hold_bytes(int side, const std::string& place_id, const std::string& content) {
    (place_id == *excluded_[side] ? held_bytes_[side] : unseen_bytes_[side][place_id]).insert(content);
  }
  // Where the places items were moved into lie here now (path -> the place's
  // id): a place's row follows the moves the device makes of it (or of a
  // folder holding it). The excluded folder's copy is held_copy's.
  std::map<std::string, std::string> held_place_paths(int side) {
    std::map<std::string, std::string> paths;
    for (const auto& [id, path] : held_places_[side]) {
      if (excluded_[side] && id == *excluded_[side]) continue;
      auto row = store::entry_by_id(device(side).store(), id);
      paths.emplace(row && *row ? (*row)->rel_path : path, id);
    }
    return paths;
  }
  // The held place `path` lies in here (the excluded folder's copy first), if any.
  std::optional<std::string> held_place_at(int side, const std::string& path) {
    if (const auto copy = held_copy(side); copy && under(path, *copy)) return *excluded_[side];
    for (const auto& [at, id] : held_place_paths(side)) {
      if (under(path, at)) return id;
    }
    return std::nullopt;
  }
  // The user moves an item, into the held place `into` (its path here, the
  // service's folder it stands for) when given, else into wherever `to` lies.
  // What leaves a held place is the user's to send (and what was moved in may
  // come out with it); what enters one is held. The excluded folder's copy
  // stays held wherever the user moves it (or a folder holding it): only what
  // is taken out of it leaves. Any other held place moved itself leaves.
  void move_here(int side, const std::string& from, const std::string& to,
                 const std::optional<std::pair<std::string, std::string>>& into = std::nullopt) {
    superseded_edits(side, from);
    const auto copy = held_copy(side);
    std::vector<std::string> released;  // subtrees whose bytes are the user's to send from now on
    if (copy && from != *copy && under(from, *copy) && !under(to, *copy)) released.push_back(from);
    for (const std::string& p : held_place_paths(side) | std::views::keys) {
      if (copy && under(p, *copy)) continue;  // moves with the copy, or leaves it as above
      if (under(from, p) && !under(to, p)) released.push_back(from);
      if (under(p, from)) released.push_back(p);
    }
    const bool leaves = !released.empty();
    if (leaves) {
      for (const auto& [path, content] : device(side).tree()) {
        if (std::ranges::none_of(released, [&](const std::string& r) { return under(path, r); })) continue;
        held_bytes_[side].erase(content);
        for (auto& [place, bytes] : unseen_bytes_[side]) bytes.erase(content);
      }
      forget_moved_in(side);
    }
    if (copy && under(*copy, from)) copy_moved_to_[side] = to + copy->substr(from.size());
    if (!leaves && name_of(from) != name_of(to)) renamed_in_held_place(side, from);
    moved_by_the_other(side, from);
    if (!leaves && !into) note_moved_outside(side, from, to);
    if (into) {
      note_moved_in(side, from, to, into->first, into->second);
    } else if (!leaves && copy && !under(from, *copy) && under(to, *copy)) {
      note_moved_in(side, from, to, *copy, *excluded_[side]);
    }
    device(side).rename(from, to);
  }
  // The user deletes an item. A deletion of a held place takes along what was
  // moved into it: nothing of those items lies anywhere here then, so the
  // device can no longer tell them from items deleted outside.
  void remove_here(int side, const std::string& path) {
    superseded_edits(side, path);
    const auto copy = held_copy(side);
    if ((copy && (under(path, *copy) || under(*copy, path))) ||
        std::ranges::any_of(held_place_paths(side) | std::views::keys,
                            [&](const std::string& p) { return under(path, p) || under(p, path); })) {
      forget_moved_in(side);
    }
    if (copy && under(*copy, path)) copy_gone_[side] = true;
    device(side).remove(path);
  }
  // The user moves `from` to `to`, both outside every held place of the
  // device, its own name's twin spelling aside: each file it holds that the
  // service holds as it lies here, at its path and under one item alone (the
  // service moved nothing of it the device has not seen), is a lineage that
  // only moves, which must
  // keep its item's id (check_moves_keep_ids), until a device excludes a
  // folder. Not one under the other device's excluded folder on the service,
  // which that device holds back. Nor one whose bytes lie at a second path on
  // either device (a copy the user made, a file a reset forgot, a renamed file
  // of an item the service trashed): that second file may rightly go up as a
  // new item, and the service then holds the bytes twice with no move undone.
  void note_moved_outside(int side, const std::string& from, const std::string& to) {
    if (held_here(side, from) || held_here(side, to) || sync::collision_key(from) == sync::collision_key(to)) return;
    const Tree service = cloud_.tree(), here = device(side).tree(), there = device(1 - side).tree();
    const auto once = [](const Tree& tree, const std::string& content) {
      return std::ranges::count(tree | std::views::values, content) == 1;
    };
    for (const auto& [path, content] : here) {
      if (content == kFolder || !under(path, from) || !once(here, content) || !once(there, content)) continue;
      if (const auto id = shared_as_seen(side, path, content, service)) {
        moved_outside_.push_back({side, *id, content, to + path.substr(from.size())});
      }
    }
  }
  // Whether `path` lies in what the device holds back: a held place here, or
  // where the service holds its excluded folder.
  bool held_here(int side, const std::string& path) {
    const auto place = excluded_[side] ? path_of(*excluded_[side]) : std::nullopt;
    return held_place_at(side, path) || (place && under(path, *place));
  }
  // The item of the file at `path`, when the device tracks it outside what it
  // holds back and the service holds it as it lies here: at that path, with
  // `content`, under that item alone, not in the other device's excluded
  // folder, and the other device left it alone so far.
  std::optional<std::string> shared_as_seen(int side, const std::string& path, const std::string& content,
                                            const Tree& service) {
    if (held_here(side, path)) return std::nullopt;
    const auto row = store::entry_by_path(device(side).store(), path);
    if (!row || !*row || (*row)->status == "ignored") return std::nullopt;  // set aside: held until a pass includes it
    const auto there = path_of((*row)->remote_id);
    const auto others = excluded_[1 - side] ? path_of(*excluded_[1 - side]) : std::nullopt;
    const bool alone = std::ranges::count(service | std::views::values, content) == 1;
    if (!there || *there != path || !alone || service.at(*there) != content || (others && under(*there, *others)) ||
        !untouched_by_the_other(side, (*row)->remote_id, content)) {
      return std::nullopt;
    }
    return (*row)->remote_id;
  }
  // `side` acted (the service: anyone). What another actor does before rest may touch a moved
  // lineage (its item, where it came from, where it went) and make a new
  // item of it rightly (a folder deleted under it, a name taken): a move is
  // checked only while no one else has acted since it.
  void acts(int side) {
    std::erase_if(moved_outside_, [&](const MovedOutside& m) { return m.side != side; });
    std::erase_if(edited_outside_, [&](const MovedOutside& m) { return m.side != side; });
  }
  // The item both devices move is not one lineage that only moved: which
  // move wins, and what either device holds back, is theirs to settle.
  void moved_by_the_other(int side, const std::string& from) {
    for (const auto& [path, content] : device(side).tree()) {
      if (!under(path, from)) continue;
      const auto row = store::entry_by_path(device(side).store(), path);
      if (!row || !*row) continue;
      std::erase_if(moved_outside_, [&](const MovedOutside& m) { return m.id == (*row)->remote_id; });
    }
  }
  // Whether the other device holds the item `id` where its row says, with `content`: it left it alone so far.
  bool untouched_by_the_other(int side, const std::string& id, const std::string& content) {
    Device& other = device(1 - side);
    const auto row = store::entry_by_id(other.store(), id);
    return row && *row && other.exists((*row)->rel_path) && !fs::is_directory(other.path((*row)->rel_path)) &&
           other.read((*row)->rel_path) == content;
  }
  // A rename or move made on a device outside its held places goes up as
  // such: at rest the service holds the moved bytes under the item's own id,
  // never under that id and a new item beside it (the move turned into a copy).
  void check_moves_keep_ids() {
    std::map<std::string, std::set<std::string>> holders;  // content -> the live ids holding it
    const Tree service = cloud_.tree();
    for (const auto& [path, item] : cloud_.live()) {
      if (const auto at = service.find(path); at != service.end() && at->second != kFolder) {
        holders[at->second].insert(item.id);
      }
    }
    std::set<std::string> reported;
    for (const MovedOutside& m : moved_outside_) {
      const auto& ids = holders[m.content];
      if (ids.size() > 1 && ids.contains(m.id) && reported.insert(m.id).second) {
        problems_.push_back(fmt::format("copie: {} a déplacé {} vers {}, le service en tient {} éléments", kSideName[m.side],
                                        m.id, m.to, ids.size()));
      }
    }
  }
  // A file written at the path a tracked file moved into a held place still
  // has as its row's is that item's edit: the item is no longer held (the
  // moved file goes up as a new item at the inclusion).
  void edit_at_its_path(int side, const std::string& path) {
    const auto row = store::entry_by_path(device(side).store(), path);
    if (!row || !*row || (*row)->item_type == "folder") return;
    for (auto& [place, ids] : moved_into_[side]) ids.erase((*row)->remote_id);
  }
  // The user writes over, moves or deletes what lies at `path`: an edit noted
  // there before may rightly never reach the service.
  void superseded_edits(int side, const std::string& path) {
    std::erase_if(edited_outside_, [&](const MovedOutside& m) { return m.side == side && under(m.to, path); });
  }
  // An edit made on a device at a tracked file's own path, outside what it
  // holds back, goes up: at rest the service has received its bytes, whatever
  // look-alike of the file lies in a held copy.
  void check_edits_sent() {
    for (const MovedOutside& m : edited_outside_) {
      if (!cloud_.received(m.content)) {
        problems_.push_back(fmt::format("retenue: {} a modifié {} ({}), le service ne l’a pas reçu", kSideName[m.side],
                                        m.to, m.id));
      }
    }
  }
  // The user renames the item at `path`. The device finds a tracked item
  // moved into a held place by its name or by the bytes its row recorded (a
  // folder by those of any file it holds): renamed there with no such bytes
  // (a file edited here before the move, a folder holding no file sent),
  // nothing tells it from an item deleted outside and a new one made inside,
  // and that deletion is the user's to send, with what the folder held.
  void renamed_in_held_place(int side, const std::string& path) {
    const Tree tree = device(side).tree();
    const auto at = tree.find(path);
    if (!held_place_at(side, path) || at == tree.end()) return;
    for (const auto& [p, content] : tree) {
      if (under(p, path) && content != kFolder && cloud_.received(content)) return;
    }
    const bool folder = at->second == kFolder;
    const auto row_of = [&](const std::string& id) { return store::entry_by_id(device(side).store(), id); };
    for (auto& [place, ids] : moved_into_[side]) {
      std::vector<std::string> deleted;  // where the rows it stood for lie
      for (const std::string& id : ids) {
        auto row = row_of(id);
        if (row && *row && ((*row)->item_type == "folder") == folder && name_of((*row)->rel_path) == name_of(path)) {
          deleted.push_back((*row)->rel_path);
        }
      }
      std::erase_if(ids, [&](const std::string& id) {
        auto row = row_of(id);
        return row && *row && std::ranges::any_of(deleted, [&](const std::string& d) { return under((*row)->rel_path, d); });
      });
    }
  }
  // The device's user is about to move `item` into a held place (the folder
  // `place_id` holds on the service): its rows' items and its bytes never
  // sent are held from now on; the bytes moved into a folder the service has
  // just moved into the excluded one, from when the device has seen it there
  // (see_held_places).
  // A move onto the path `to` of a row (a tracked item deleted here, or the
  // copy's own item set aside there) reads, on the device, as an edit of that
  // item and a deletion: that one is not followed. Nor is
  // a row of the other kind than what lies at its path: its item was deleted
  // here, outside the held place, and what lies there is new.
  void note_moved_in(int side, const std::string& item, const std::string& to, const std::string& place,
                     const std::string& place_id) {
    held_places_[side].emplace(place_id, place);
    if (auto taken = store::entry_by_path(device(side).store(), to); !taken || *taken) return;
    for (const auto& [path, content] : device(side).tree()) {
      if (!under(path, item)) continue;
      auto row = store::entry_by_path(device(side).store(), path);
      if (row && *row && ((*row)->item_type == "folder") == (content == kFolder)) {
        moved_into_[side][place_id].insert((*row)->remote_id);
        if (content == kFolder) continue;
        if (cloud_.received(content)) {
          moved_files_[side][content] = (*row)->remote_id;
        } else {  // edited here before the move
          found_by_name_only_[side].insert((*row)->remote_id);
          hold_bytes(side, place_id, content);
        }
      } else if (content != kFolder && !cloud_.received(content)) {
        hold_bytes(side, place_id, content);
      }
    }
  }
  // The user writes over the file at `path`, in a held place. A tracked file
  // moved in is found there by the bytes its row recorded or, once they
  // changed, by its name alone and only while nothing lies at its old path
  // (where its row stays): renamed, or with something made at its old path,
  // nothing tells it from a copy made in the held place and edited on both
  // sides. What the device then sends of its item (its deletion, or what lies
  // at its old path as its edit) was made outside: the user's to send. The
  // bytes written in the held place stay held.
  void edited_in_held_place(int side, const std::string& path) {
    const auto moved = moved_files_[side].find(device(side).read(path));
    if (moved == moved_files_[side].end()) return;  // not a moved-in file, or edited already
    const std::string id = moved->second;
    moved_files_[side].erase(moved);
    auto row = store::entry_by_id(device(side).store(), id);
    if (row && *row && name_of((*row)->rel_path) == name_of(path)) {
      found_by_name_only_[side].insert(id);
    } else {
      for (auto& [place, ids] : moved_into_[side]) ids.erase(id);
    }
  }
  // Whether the device lost track of the moved-in file `id`: found by its
  // name alone, with something lying at its old path now, or with a file of
  // the bytes its row recorded lying outside every held place (a look-alike
  // copied keeping its time and taken out of the copy): the device rightly
  // reads that file as the item, renamed or moved there.
  bool lost_track_of(int side, const std::string& id, const Tree& here) {
    if (!found_by_name_only_[side].contains(id)) return false;
    auto row = store::entry_by_id(device(side).store(), id);
    if (!row || !*row) return false;
    if (here.contains((*row)->rel_path)) return true;
    return std::ranges::any_of(here, [&](const auto& file) {
      return file.second != kFolder && !held_here(side, file.first) && sha256_hex(file.second) == (*row)->remote_hash;
    });
  }
  void forget_moved_in(int side) {
    moved_into_[side].clear();
    moved_files_[side].clear();
    found_by_name_only_[side].clear();
  }

  // The device edits and adds files in its excluded folder's copy, then the
  // service moves one item it knows out of that folder.
  void moved_out_of_excluded(int side) {
    const std::string excluded = *path_of(*excluded_[side]);
    if (const auto copy = held_copy(side)) {
      std::vector<std::string> files, folders{*copy};
      for (const auto& [path, content] : device(side).tree()) {
        if (path != *copy && under(path, *copy)) (content == kFolder ? folders : files).push_back(path);
      }
      if (!files.empty() && pick(2) == 0) {
        const std::string path = choose(files);
        log("{}: modifie {} dans le dossier exclu", kSideName[side], path);
        destroyed_[device(side).read(path)].insert(side);
        write_here(side, path, new_content());
      }
      const std::string folder = choose(folders), name = choose(kFileNames);
      if (!device(side).exists(join(folder, name)) && pick(2) == 0) {
        log("{}: crée {} dans le dossier exclu", kSideName[side], join(folder, name));
        write_here(side, join(folder, name), new_content());
      }
    }
    std::vector<std::string> inside, targets{""};
    for (const auto& [path, content] : cloud_.tree()) {
      if (path != excluded && under(path, excluded)) {
        inside.push_back(path);
      } else if (content == kFolder && !under(path, excluded)) {
        targets.push_back(path);
      }
    }
    if (inside.empty()) return;
    const std::string item = choose(inside), target = choose(targets);
    if (target == parent_of(item) || !free_on_service(target, name_of(item))) return;
    log("service: sort {} du dossier exclu vers /{}", item, target);
    cloud_.move(item, target);
  }

  // Whether the device's folder at `path` is the service's one there (a row of
  // its id). Any other (made here, a twin it left out, one whose item the
  // service put elsewhere) is the device's own: what is moved into it is not
  // moved into the place the service then moves into the excluded folder.
  bool tracks(int side, const std::string& path) {
    const auto row = store::entry_by_path(device(side).store(), path);
    return row && *row && (*row)->remote_id == cloud_.id_at(path);
  }

  // The device moves one of its items into its held copy (or, first, into a
  // folder the service has just moved into the excluded one).
  void moved_into_held_place(int side, bool service_moves_first) {
    const auto copy = held_copy(side);
    if (!copy) return;
    const Tree here = device(side).tree();
    std::string place = *copy, place_id = *excluded_[side];
    if (service_moves_first) {
      const std::string excluded = *path_of(*excluded_[side]);
      std::vector<std::string> folders;
      for (const auto& [path, content] : cloud_.tree()) {
        const auto mine = here.find(path);
        if (content == kFolder && !under(path, excluded) && !under(excluded, path) && parent_of(path) != excluded &&
            !under(path, *copy) && mine != here.end() && mine->second == kFolder && tracks(side, path) &&
            free_on_service(excluded, name_of(path))) {
          folders.push_back(path);
        }
      }
      if (folders.empty()) return;
      place = choose(folders);
      place_id = *cloud_.id_at(place);
      service_moves(place, excluded);
    }
    std::vector<std::string> items;
    for (const auto& [path, content] : here) {
      if (!under(path, *copy) && !under(place, path) && !under(path, place) && parent_of(path) != place) {
        items.push_back(path);
      }
    }
    const auto there = here.find(place);
    if (items.empty() || there == here.end() || there->second != kFolder) return;
    const std::string item = choose(items), to = join(place, name_of(item));
    if (here.contains(to)) return;
    log("{}: déplace {} dans /{}, retenu", kSideName[side], item, place);
    move_here(side, item, to, std::pair(place, place_id));
  }

  // Shapes made around what a device holds back: the user renames, moves or
  // deletes a folder around its held copy or around where the service holds
  // its excluded folder (or renames or moves the copy itself); copies a
  // tracked file into the held copy keeping its file time, then edits the
  // original in place; or the space's state is reset, the held copies kept.
  void around_held_places(std::uint64_t which, const std::vector<int>& excluding) {
    if (which == 2) {
      reset_keeping_held(static_cast<int>(pick(2)));
      return;
    }
    if (excluding.empty()) return;
    const int side = choose(excluding);
    actor_ = side;
    if (which == 0) {
      around_held_place(side);
    } else {
      copied_keeping_time(side);
    }
  }

  // The names of `pool` free in the folder `parent` of `tree` (no twin spelling either).
  static std::vector<std::string> free_names(const Tree& tree, const std::string& parent,
                                             const std::vector<std::string>& pool) {
    std::vector<std::string> out;
    for (const auto& n : pool) {
      if (std::ranges::none_of(tree, [&](const auto& kv) {
            return parent_of(kv.first) == parent && sync::collision_key(name_of(kv.first)) == sync::collision_key(n);
          })) {
        out.push_back(n);
      }
    }
    return out;
  }

  // The user renames, moves or deletes a folder holding the held copy, or the
  // copy itself (renamed or moved), or a folder the service holds the
  // excluded folder in. What it holds back stays held on the service.
  void around_held_place(int side) {
    const auto copy = held_copy(side);
    const auto excluded = path_of(*excluded_[side]);
    const Tree here = device(side).tree();
    std::vector<std::string> around;
    for (const auto& [path, content] : here) {
      if (content != kFolder) continue;
      bool holds = copy && under(*copy, path);
      if (!holds && excluded) {
        const auto row = store::entry_by_path(device(side).store(), path);
        const auto there = row && *row && (*row)->status != "ignored" ? path_of((*row)->remote_id) : std::nullopt;
        holds = there && *there != *excluded && under(*excluded, *there);
      }
      if (holds) around.push_back(path);
    }
    if (around.empty()) return;
    const std::string folder = choose(around);
    const auto how = pick(copy && folder == *copy ? 2 : 3);
    if (how == 0) {
      const auto names = free_names(here, parent_of(folder), kFolderNames);
      if (names.empty()) return;
      const std::string to = join(parent_of(folder), choose(names));
      log("{}: renomme le dossier {} en {}, qui tient ce qu’il retient", kSideName[side], folder, name_of(to));
      move_here(side, folder, to);
    } else if (how == 1) {
      std::vector<std::string> targets;
      for (const auto& [path, content] : here) {
        if (content == kFolder && path != parent_of(folder) && !under(path, folder) && !(copy && under(path, *copy)) &&
            !free_names(here, path, {name_of(folder)}).empty()) {
          targets.push_back(path);
        }
      }
      if (!parent_of(folder).empty() && !free_names(here, "", {name_of(folder)}).empty()) targets.push_back("");
      if (targets.empty()) return;
      const std::string target = choose(targets);
      log("{}: déplace le dossier {} dans /{}, qui tient ce qu’il retient", kSideName[side], folder, target);
      move_here(side, folder, join(target, name_of(folder)));
    } else {
      log("{}: supprime le dossier {}, qui tient ce qu’il retient", kSideName[side], folder);
      for (const auto& [path, content] : here) {
        if (content != kFolder && under(path, folder)) destroyed_[content].insert(side);
      }
      remove_here(side, folder);
    }
  }

  // The user copies a tracked file into the held copy keeping its file time
  // (as cp -p does), then edits the original in place: the edit goes up.
  void copied_keeping_time(int side) {
    const auto copy = held_copy(side);
    if (!copy || !fs::is_directory(fs::symlink_status(device(side).path(*copy)))) return;
    const Tree here = device(side).tree(), service = cloud_.tree();
    std::vector<std::string> files, into{*copy};
    for (const auto& [path, content] : here) {
      if (under(path, *copy)) {
        if (content == kFolder && path != *copy) into.push_back(path);
      } else if (content != kFolder && cloud_.received(content)) {
        files.push_back(path);
      }
    }
    if (files.empty()) return;
    const std::string file = choose(files), to = join(choose(into), name_of(file));
    if (here.contains(to)) return;
    log("{}: copie {} dans /{} en gardant sa date, puis modifie {}", kSideName[side], file, parent_of(to), file);
    const auto id = shared_as_seen(side, file, here.at(file), service);
    fs::copy_file(device(side).path(file), device(side).path(to));
    fs::last_write_time(device(side).path(to), fs::last_write_time(device(side).path(file)));
    const std::string content = new_content();
    destroyed_[here.at(file)].insert(side);
    write_here(side, file, content);
    if (id) edited_outside_.push_back({side, *id, content, file});
  }

  // The space's state is reset as "⟳ Resynchroniser" does, the held copies
  // kept; now and then right after an exclusion no pass has applied yet.
  void reset_keeping_held(int side) {
    if (!excluded_[side] && pick(2) == 0) exclusion_operation(side, pick(2) == 0);
    log("{}: resynchronise, les copies retenues gardées", kSideName[side]);
    if (auto reset = store::reset_context_store(device(side).store(), store::HeldCopies::Keep); !reset) {
      log("  refusé: {}", reset.error().text());
      return;
    }
    // Forgotten rows: a move not sent is a new item now, a deletion plan is gone, and the
    // device no longer tells the items moved into a held place from new ones.
    std::erase_if(moved_outside_, [&](const MovedOutside& m) { return m.side == side; });
    std::erase_if(edited_outside_, [&](const MovedOutside& m) { return m.side == side; });
    confirmed_[side] = false;
    forget_moved_in(side);
  }

  void set_exclusion(int side, std::optional<std::string> id) {
    std::vector<std::string> list;
    if (id) list.push_back(*id);
    if (!sync::save_selective_exclusions(device(side).store(), device(side).root().string(), list,
                                         device(side).file_calls())) {
      throw std::runtime_error("selective_sync_excluded illisible");
    }
    // A move not sent yet may lie in the folder now excluded: held with it,
    // it is a deletion and a new item at the inclusion, as any change made there.
    if (id) {
      moved_outside_.clear();
      edited_outside_.clear();
    }
    excluded_[side] = std::move(id);
    copy_moved_to_[side].reset();
    copy_gone_[side] = false;
    // A copy that is no folder at its row's path at the untick is gone, as
    // one deleted after it: what is made at its name is new.
    if (const auto copy = held_copy(side)) {
      copy_gone_[side] = !fs::is_directory(fs::symlink_status(device(side).path(*copy)));
    }
    if (!excluded_[side]) {  // included again: what was held may go up now
      held_bytes_[side].clear();
      unseen_bytes_[side].clear();
      forget_moved_in(side);
      held_places_[side].clear();
    }
  }

  // ---- what an excluding device holds back ----
  // The ids a pass of `side` must not change on the service: the items at or
  // under its excluded folder there, the rows set aside under its copy here,
  // and the items its user moved into a held place, while that place is the
  // excluded folder or lies in it on the service (moved out or trashed, the
  // place is the device's to sync again) and the device can still tell them
  // moved (edited_in_held_place).
  std::set<std::string> held_ids(int side) {
    std::set<std::string> ids;
    const auto excluded = path_of(*excluded_[side]);
    const Tree here = device(side).tree();
    for (const auto& [place, moved] : moved_into_[side]) {
      const auto at = path_of(place);
      if (place != *excluded_[side] && !(at && excluded && under(*at, *excluded))) continue;
      for (const std::string& id : moved) {
        if (!lost_track_of(side, id, here)) ids.insert(id);
      }
    }
    for (const auto& [path, item] : cloud_.live()) {
      if (excluded && under(path, *excluded)) ids.insert(item.id);
    }
    const auto copy = held_copy(side);
    for (const auto& e : store::load_entries(device(side).store()).value_or(std::vector<store::Entry>{})) {
      if (e.status == "ignored" && copy && under(e.rel_path, *copy)) ids.insert(e.remote_id);
    }
    return ids;
  }
  // The bytes moved into a folder the service moved into the excluded one are
  // held once a pass of the device has recorded the folder there (its row
  // names a parent inside the excluded folder): moved out again, or trashed,
  // it stays held with what was made in it. Moved out before the device ever
  // saw it there, the folder was never held from its side: they are its to send.
  void see_held_places(int side) {
    const auto excluded = path_of(*excluded_[side]);
    const auto inside = [&](const std::string& id) {
      const auto at = path_of(id);
      return id == *excluded_[side] || (at && excluded && under(*at, *excluded));
    };
    for (auto it = unseen_bytes_[side].begin(); it != unseen_bytes_[side].end();) {
      const auto row = store::entry_by_id(device(side).store(), it->first);
      if (row && *row && (*row)->parent_remote_id && inside(*(*row)->parent_remote_id)) {
        held_bytes_[side].merge(it->second);
        it = unseen_bytes_[side].erase(it);
      } else if (path_of(it->first) && !inside(it->first)) {
        it = unseen_bytes_[side].erase(it);
      } else {
        ++it;
      }
    }
  }
  // What a pass of an excluding device changed on the service that it holds
  // back: a held item trashed (also along with a folder it does not hold:
  // a change made around what it holds back never takes it along), moved
  // (but carried by the folder around it) or renamed, or given new bytes; a new item in the excluded folder; and any
  // byte its user wrote in a held place, ever received.
  void check_held_back(int side, const std::set<std::string>& held, const std::vector<drive_service::Item>& before) {
    const auto was = by_id(before), now = by_id(service_items());
    for (const std::string& id : held) {
      const auto w = was.find(id), n = now.find(id);
      if (w == was.end() || n == now.end() || w->second.trashed_at) continue;
      std::string what;
      if (n->second.trashed_at) {
        what = "mis à la corbeille";
      } else if (n->second.name != w->second.name ||
                 (n->second.parent_id != w->second.parent_id && !carried(w->second, n->second, was, now))) {
        what = "déplacé";
      } else if (n->second.content_hash != w->second.content_hash) {
        what = "modifié";
      }
      if (!what.empty()) {
        problems_.push_back(fmt::format("retenu: {} a {} {} ({}) pendant l’exclusion", kSideName[side], what,
                                        w->second.name, id));
      }
    }
    if (const auto excluded = path_of(*excluded_[side])) {
      for (const auto& [path, item] : cloud_.live()) {
        if (!was.contains(item.id) && under(path, *excluded)) {
          problems_.push_back(fmt::format("retenu: {} a créé {} dans le dossier exclu", kSideName[side], path));
        }
      }
    }
    for (const std::string& c : held_bytes_[side]) {
      if (cloud_.received(c)) {
        problems_.push_back(fmt::format("retenu: {} a envoyé « {} » écrit pendant l’exclusion", kSideName[side],
                                        c.substr(0, 40)));
      }
    }
  }

  // Whether the held item `w` became `n` only as what a folder renamed or
  // moved here carries along: under its own name, into the folder the pass
  // made for it (an item `was` did not hold), or out of the folder it then
  // trashed (the folder here took the name of one the service held).
  static bool carried(const drive_service::Item& w, const drive_service::Item& n,
                      const std::map<std::string, drive_service::Item>& was,
                      const std::map<std::string, drive_service::Item>& now) {
    if (n.name != w.name || !n.parent_id) return false;
    if (!was.contains(*n.parent_id)) return true;
    if (!w.parent_id) return false;
    const auto before = was.find(*w.parent_id), after = now.find(*w.parent_id);
    return before != was.end() && !before->second.trashed_at && after != now.end() && after->second.trashed_at;
  }
  // What the other device holds back on the service (the items in its
  // excluded folder there) a pass of `side` trashed, but as its own deletion
  // of an item it tracked (`deleted_here`: the items of the rows whose path
  // held nothing of the row's kind before the pass, or the held copy the user
  // moved there), the outermost item trashed with it.
  void check_others_held(int side, const std::set<std::string>& others_held, const std::set<std::string>& deleted_here,
                         const std::vector<drive_service::Item>& before) {
    const auto was = by_id(before), now = by_id(service_items());
    const auto trashed_now = [&](const std::string& id) {
      const auto w = was.find(id), n = now.find(id);
      return w != was.end() && !w->second.trashed_at && n != now.end() && n->second.trashed_at;
    };
    for (const std::string& id : others_held) {
      if (!trashed_now(id)) continue;
      std::string top = id;
      for (auto p = was.at(id).parent_id; p && trashed_now(*p); p = was.at(*p).parent_id) top = *p;
      if (!deleted_here.contains(top)) {
        problems_.push_back(fmt::format("retenu: {} a mis à la corbeille {} ({}), que {} retient", kSideName[side],
                                        was.at(id).name, id, kSideName[1 - side]));
      }
    }
  }
  std::vector<drive_service::Item> service_items() {
    return cloud_.service().items({}).value_or(std::vector<drive_service::Item>{});
  }
  static std::map<std::string, drive_service::Item> by_id(std::vector<drive_service::Item> items) {
    std::map<std::string, drive_service::Item> out;
    for (auto& i : items) out.emplace(i.id, std::move(i));
    return out;
  }

  // ---- passes with faults, cancellations and kills ----
  void inject_fault() {
    auto& svc = cloud_.service();
    switch (pick(9)) {
      case 0: svc.inject(Fault::status_reply("", "/api/v1/drive/sync/", 500)); log("  panne: 500 sur le flux"); break;
      case 1: svc.inject(Fault::status_reply("", "/api/v1/drive/sync/", 503)); log("  panne: 503 sur le flux"); break;
      case 2: svc.inject(Fault::status_reply("", "/api/v1/drive/sync/", 429)); log("  panne: 429 sur le flux"); break;
      case 3: svc.expire_access_tokens(); log("  panne: jetons expirés (401)"); break;
      case 4:
        svc.inject(Fault::cut("GET", "/api/v1/drive/files/*/stream/", 1 + pick(100'000)));
        log("  panne: connexion coupée en téléchargement");
        break;
      case 5: svc.inject(Fault::cut("GET", "/api/v1/drive/sync/", 1 + pick(300))); log("  panne: flux coupé"); break;
      case 6:
        svc.inject(Fault::status_reply("POST", "/api/v1/drive/upload/", 412, {}, 1));
        log("  panne: 412 sur l’envoi");
        break;
      case 7: svc.inject(Fault::status_reply("", "/api/v1/drive/files/*/", 500, {}, 2)); log("  panne: 500 sur les fichiers"); break;
      default:
        svc.inject(Fault::status_reply("", "/api/v1/drive/folders/*", 503, {}, 2));
        log("  panne: 503 sur les dossiers");
        break;
    }
  }

  void random_pass() {
    const int side = static_cast<int>(pick(2));
    Device& d = device(side);
    const auto what = pick(100);
    if (what < 30) inject_fault();
    if (what >= 30 && what < 45) {
      PassOptions o;
      o.cancel_at = 1 + pick(25);
      guarded(side, [&] { return outcome(d.pass(o)); }, fmt::format("passe annulée au point {}", *o.cancel_at));
    } else if (what >= 45 && what < 55) {
      Kill kill;
      if (pick(2) == 0) {
        kill.at_checkpoint = 1 + pick(25);
      } else {
        static const std::vector<std::string> points = {"move_journal.staged", "move_journal.marked",
                                                        "move_journal.placed", "move_journal.finished"};
        kill.fault_point = choose(points);
      }
      guarded(side, [&] {
        auto c = d.pass_in_child(kill);
        if (c.killed) return std::string("tué");
        return c.exit_code == 0 ? std::string("réussie") : "échec: " + c.output;
      }, fmt::format("processus tué ({})", kill.fault_point.empty() ? fmt::format("point {}", *kill.at_checkpoint) : kill.fault_point));
      // A move batch left half done is finished by the program's next start,
      // before the user touches its items: were one renamed or removed
      // meanwhile, the journal rightly waits for a person.
      if (auto journal = store::get_config(d.store(), sync::kMoveJournalKey); journal && *journal) {
        guarded(side, [&] { return outcome(d.pass()); }, "redémarrage, déplacements en cours");
      }
    } else {
      guarded(side, [&] { return outcome(d.pass()); }, "passe");
    }
  }

  std::string outcome(const PassOutcome& o) {
    return o.result ? describe(*o.result) : "échec: " + o.result.error().text();
  }

  // Runs one pass of `side` and checks that no deletion above the guard's
  // thresholds reached the service without the user's confirmation.
  template <typename F>
  std::string guarded(int side, F&& run, const std::string& label) {
    Device& d = device(side);
    const auto tracked = d.tracked();
    // Copies an interrupted move batch set aside go back into the folder before
    // the scan, so the guard does not see the folder as empty either.
    std::error_code ec;
    const fs::path staged = d.path(".vorlix/moves");
    const bool local_empty = d.empty() && (!fs::exists(staged, ec) || fs::is_empty(staged, ec));
    std::set<std::string> live_before;
    for (const auto& [path, item] : cloud_.live()) live_before.insert(item.id);
    const bool excluding = excluded_[side].has_value();
    const std::set<std::string> held = excluding ? held_ids(side) : std::set<std::string>{};
    // A moved file whose item the service put into the device's excluded
    // folder before this pass is held there: its move waits for the inclusion.
    if (excluding) {
      const auto in_held = [&](const MovedOutside& m) { return m.side == side && held.contains(m.id); };
      std::erase_if(moved_outside_, in_held);
      std::erase_if(edited_outside_, in_held);
    }
    const auto others_place = excluded_[1 - side] ? path_of(*excluded_[1 - side]) : std::nullopt;
    std::set<std::string> others_held, deleted_here;
    for (const auto& [path, item] : cloud_.live()) {
      if (others_place && under(path, *others_place)) others_held.insert(item.id);
    }
    if (!others_held.empty()) {
      // What lies where the user moved the held copy since the last pass is
      // the copy's: a tracked item at that place left it, as the engine reads
      // it once the copy steps aside.
      const auto copy = excluding && !copy_gone_[side] ? copy_moved_to_[side] : std::nullopt;
      for (const auto& e : tracked) {  // gone here, or replaced by the other kind or by the held copy
        const bool folder = e.item_type == "folder";
        if (!d.exists(e.rel_path) || fs::is_directory(fs::symlink_status(d.path(e.rel_path))) != folder ||
            (copy && under(e.rel_path, *copy) && !held.contains(e.remote_id))) {
          deleted_here.insert(e.remote_id);
        }
      }
    }
    const auto items_before =
        excluding || !others_held.empty() ? service_items() : std::vector<drive_service::Item>{};
    const std::string result = run();
    // A request the pass gave up on, sent whole, may still land on the
    // service: what follows reads the service once it has.
    if (!cloud_.service().wait_for_requests_under_way(std::chrono::seconds(30))) {
      problems_.push_back(fmt::format("service : une requête abandonnée par {} encore en cours après 30 s", kSideName[side]));
    }
    if (excluding) {
      check_held_back(side, held, items_before);
      see_held_places(side);
    }
    if (!others_held.empty()) check_others_held(side, others_held, deleted_here, items_before);
    if (!result.starts_with("échec") && result != "tué") copy_moved_to_[side].reset();
    std::set<std::string> live_after;
    for (const auto& [path, item] : cloud_.live()) live_after.insert(item.id);
    std::uint64_t n = 0;
    for (const auto& e : tracked) n += live_before.contains(e.remote_id) && !live_after.contains(e.remote_id);
    const std::uint64_t total = tracked.size();
    const bool above = local_empty ? n >= 3 : (n >= 20 && 2 * n >= total);
    log("{} {}: {}", kSideName[side], label, result);
    if (above && !confirmed_[side]) {
      problems_.push_back(fmt::format("garde: {} supprimés sur {} par {} sans confirmation", n, total, kSideName[side]));
    }
    if (result.find(kGuardText) != std::string::npos) {
      confirmed_[side] = d.confirm_deletions();
      log("  {} confirme les suppressions", kSideName[side]);
    } else if (result.starts_with("down")) {
      confirmed_[side] = false;
    }
    return result;
  }

  // ---- quiet point and invariants ----
  void settle() {
    std::set<std::string> left_out[2];  // paths each side's last rest pass reported as name collisions
    if (excluded_[kA] || excluded_[kB]) {
      // What a device holds in a folder it excluded stays its own: the passes
      // still come to rest with nothing stuck and then plan nothing.
      if (!rest(left_out) || !idempotent()) return;
      check_moves_keep_ids();
      check_edits_sent();
      for (int side : {kA, kB}) {
        if (excluded_[side]) {
          log("{}: ré-inclut le dossier exclu", kSideName[side]);
          set_exclusion(side, std::nullopt);
        }
      }
    }
    if (!rest(left_out)) return;
    // Convergence, but for a twin a side reports and leaves out beside the one
    // it keeps, and what it holds back under that twin's name.
    const Tree remote = cloud_.tree();
    for (int side : {kA, kB}) {
      Tree here = device(side).tree();
      Tree expected = remote;
      const std::set<std::string> held = held_back(side);
      for (const std::string& path : left_out[side]) {
        const bool keeps_twin = std::ranges::any_of(here, [&](const auto& item) {
          return item.first != path && sync::collision_key(item.first) == sync::collision_key(path);
        });
        if (!keeps_twin) problems_.push_back(fmt::format("collision: {} signale {} sans garder son jumeau", kSideName[side], path));
        expected.erase(path);
        std::erase_if(here, [&](const auto& item) {
          return item.first == path || (under(item.first, path) && !expected.contains(item.first) && held.contains(item.first));
        });
      }
      if (auto diff = diff_trees(here, expected, kSideName[side], "service"); !diff.empty()) {
        problems_.push_back("convergence:\n" + diff);
      }
    }
    idempotent();
    check_moves_keep_ids();
    check_edits_sent();
    moved_outside_.clear();
    edited_outside_.clear();
    // No loss: every content held at an earlier quiet point still exists somewhere.
    std::set<std::string> everywhere = cloud_.contents();
    for (int side : {kA, kB}) {
      everywhere.merge(file_contents(device(side).tree()));
      everywhere.merge(device(side).quarantine());
    }
    std::erase_if(quiet_contents_, [&](const auto& content) {
      const auto& [c, holders] = content;
      const auto& by = destroyed_[c];
      // The user replaced or deleted it on every device that held it: both,
      // unless one left it out as a name's twin.
      return !holders.empty() && std::ranges::all_of(holders, [&](int side) { return by.contains(side); });
    });
    for (const auto& [c, holders] : quiet_contents_) {
      if (!everywhere.contains(c)) problems_.push_back("perte: " + c.substr(0, 60));
    }
    // This quiet point's contents must survive from now on.
    const std::set<std::string> held[] = {file_contents(a_.tree()), file_contents(b_.tree())};
    for (const auto& c : file_contents(remote)) {
      auto& holders = quiet_contents_[c];
      holders.clear();
      for (int side : {kA, kB}) {
        if (held[side].contains(c)) holders.insert(side);
      }
    }
    destroyed_.clear();
    log("repos: {} éléments", remote.size());
  }

  // Passes on both devices until a round does nothing but report name
  // collisions; false (a problem noted) when they never rest. `left_out` gets
  // the paths each side's last pass reported as collisions.
  bool rest(std::set<std::string> (&left_out)[2]) {
    bool quiet = false;
    std::map<std::string, int> failing[2];  // failure -> consecutive rest passes it was seen in
    for (int i = 0; i < 12 && !quiet; ++i) {
      quiet = true;
      for (int side : {kA, kB}) {
        LogCapture capture;
        const std::string r = guarded(side, [&] { return outcome(device(side).pass()); }, "passe de repos");
        std::set<std::string> seen;
        if (r.starts_with("échec")) seen.insert(r);
        left_out[side].clear();
        // A reported collision is one more error in a pass that is otherwise quiet.
        sync::PassReport reported;
        for (const LogLine& line : capture.lines()) {
          if (line.level < LogLevel::Warn) continue;
          if (auto path = collision_path(line.text)) {
            left_out[side].insert(*path);
            ++reported.errors;
          } else {
            seen.insert(line.text);
          }
        }
        if (r != describe(reported)) quiet = false;
        note_failures(side, seen, failing[side]);
      }
    }
    if (!quiet) problems_.push_back("pas de repos après 12 tours de passes");
    return quiet;
  }

  // Idempotence: one more pass on each device plans nothing.
  bool idempotent() {
    const std::size_t before = problems_.size();
    for (int side : {kA, kB}) {
      auto o = device(side).pass();
      if (!o.result || o.planned.value_or(1) != 0) {
        problems_.push_back(fmt::format("idempotence: {} planifie encore ({})", kSideName[side], outcome(o)));
      }
    }
    return problems_.size() == before;
  }

  // The paths the side reported as held back beside a twin.
  std::set<std::string> held_back(int side) {
    std::set<std::string> held;
    auto rows = store::list_recent_activity(device(side).store(), 1000);
    if (!rows) return held;
    for (const auto& r : *rows) {
      if (r.action == "blocked" && r.detail == "collision de casse/normalisation — non envoyé") held.insert(r.rel_path);
    }
    return held;
  }

  // The path of a name-collision warning ("... : <path> (<id>) non synchronisé"), if the text is one.
  static std::optional<std::string> collision_path(const std::string& text) {
    constexpr std::string_view prefix = "collision de casse/normalisation: ";
    const auto id = text.rfind(" (");
    if (!text.starts_with(prefix) || id == std::string::npos || id < prefix.size()) return std::nullopt;
    return text.substr(prefix.size(), id - prefix.size());
  }

  // Once the sides stopped changing, an action that fails the same way on
  // three passes in a row is stuck: reported once, with the action.
  void note_failures(int side, const std::set<std::string>& seen, std::map<std::string, int>& failing) {
    std::map<std::string, int> next;
    for (const auto& f : seen) {
      const int n = (failing.contains(f) ? failing.at(f) : 0) + 1;
      if (n == 3) problems_.push_back(fmt::format("bloqué: {} échoue trois passes de suite: {}", kSideName[side], f));
      next[f] = n;
    }
    failing = std::move(next);
  }

  std::uint64_t seed_;
  std::mt19937_64 rng_;
  test::TempDir dir_{temp_parent()};
  Cloud cloud_;
  Device a_;
  Device b_;
  int round_ = 0;
  std::uint64_t counter_ = 0;
  bool confirmed_[2] = {false, false};
  std::optional<std::string> excluded_[2];  // the folder id each device excludes
  bool exclusions_mix_ = false;
  std::vector<std::string> freed_;  // paths excluded folders held on the service before a move or rename
  std::set<std::string> held_bytes_[2];  // contents each device's user wrote in a held place while excluded
  std::map<std::string, std::set<std::string>> moved_into_[2];  // held place id -> items each device's user moved in
  std::map<std::string, std::string> moved_files_[2];  // bytes -> the moved-in file holding them as its row recorded
  std::set<std::string> found_by_name_only_[2];        // moved-in files whose bytes changed since their row recorded them
  std::map<std::string, std::set<std::string>> unseen_bytes_[2];  // place id -> bytes moved in before the device saw it held
  std::map<std::string, std::string> held_places_[2];  // the places they were moved into: id -> path here then
  std::optional<std::string> copy_moved_to_[2];  // where the user moved the held copy since the device's last pass
  bool copy_gone_[2] = {false, false};           // the user deleted the held copy, or had before the untick
  struct MovedOutside {
    int side;
    std::string id;       // the item's id on the service when the device moved it
    std::string content;  // its bytes, the same on both
    std::string to;       // where the device moved it
  };
  std::vector<MovedOutside> moved_outside_;  // since the last quiet point
  std::vector<MovedOutside> edited_outside_;  // files edited in place beside a look-alike in a held copy (to: the path)
  int actor_ = kService;                     // who the last operation was of (the service: any)
  std::map<std::string, std::set<int>> quiet_contents_;  // content -> the devices holding it at its quiet point
  std::map<std::string, std::set<int>> destroyed_;
  std::vector<std::string> log_;
  std::vector<std::string> problems_;
};

// The seeds to run: VORLIX_E2E_SEED, else VORLIX_E2E_SEEDS, else the CI set.
std::vector<std::uint64_t> seeds() {
  if (const char* one = std::getenv("VORLIX_E2E_SEED"); one && *one) return {std::strtoull(one, nullptr, 10)};
  std::uint64_t first = 1, last = 12;
  if (const char* many = std::getenv("VORLIX_E2E_SEEDS"); many && *many) {
    std::string s(many);
    if (const auto dash = s.find('-'); dash != std::string::npos) {
      first = std::strtoull(s.substr(0, dash).c_str(), nullptr, 10);
      last = std::strtoull(s.substr(dash + 1).c_str(), nullptr, 10);
    } else {
      last = std::strtoull(s.c_str(), nullptr, 10);
    }
  }
  std::vector<std::uint64_t> out;
  for (auto s = first; s <= last; ++s) out.push_back(s);
  return out;
}

TEST(Randomized, SeedsConvergeWithoutLoss) {
  std::uint64_t failed = 0, ran = 0;
  for (auto seed : seeds()) {
    World world(seed);
    const std::string report = world.run();
    ++ran;
    if (!report.empty()) {
      ++failed;
      ADD_FAILURE() << report;
    } else {
      std::printf("graine %llu: tous les invariants tiennent\n", static_cast<unsigned long long>(seed));
      std::fflush(stdout);
    }
  }
  std::printf("%llu graines, %llu en échec\n", static_cast<unsigned long long>(ran),
              static_cast<unsigned long long>(failed));
}

}  // namespace
}  // namespace vorlix::e2e

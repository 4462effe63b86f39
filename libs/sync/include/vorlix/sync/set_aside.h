// What one apply step set aside from the places it cleared (under a conflict
// copy's name, or into the quarantine), whichever step cleared them: a local
// move or the move journal's batch at its destination, the conflict step, the
// making of a folder or of the folders a download lies in, a download's
// placing. Every step appends here; two rules read it (apply.h): an action
// planned at or under such a place is put off, and a trash on the service
// waits where what went aside could be that item (the pairing of renames
// made here never saw it; the next pass pairs it and keeps its id). It also
// notes where each tracked item the service moved out of a trashed folder
// went here before that folder was cleared (conflict.h), so that the item's
// own move starts from there.
// Runs on the pass's thread; one record lives for one apply step.
// Errors: a store failure's text().
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vorlix/store/entries.h"
#include "vorlix/store/mirror.h"

namespace vorlix::sync {

struct SyncEngine;

class SetAside {
 public:
  // The occupant of `place`, as `seen` there, went to `now` (a path under the
  // root): what the person made or changed, which could be any item.
  void add(std::string place, std::string now, const store::Metadata& seen);
  // The copy of an item the service trashed or replaced left `place`: to the
  // quarantine, unchanged, it is that item and no other; as a conflict copy,
  // changed here, the items of its rows went along with it, keeping their
  // rows, and the plan saw what else it holds where it lay. Either way it
  // holds no trash back.
  void add_service_copy(std::string place);

  // The tracked item `remote_id` left the folder about to be cleared for `now`.
  void add_moved_out(std::string remote_id, std::string now) {
    moved_out_.insert_or_assign(std::move(remote_id), std::move(now));
  }

  // Every place cleared, in the order noted.
  const std::vector<std::string>& places() const { return places_; }
  // Where the item `remote_id` went when it left a folder about to be cleared, or null.
  const std::string* moved_out_to(const std::string& remote_id) const {
    const auto it = moved_out_.find(remote_id);
    return it == moved_out_.end() ? nullptr : &it->second;
  }

  // Whether the trash of the item of `row`, found at `trashed` (here and on
  // the service), must wait: something set aside at or under one of them (a
  // folder's own copy), or something that could be the item (could_be). So a
  // folder's trash waits for a folder set aside elsewhere only when that
  // folder holds a file of a row under it. A file that cannot be read counts
  // as could-be.
  [[nodiscard]] std::expected<bool, std::string> holds_back(const SyncEngine& engine, const store::Entry& row,
                                                            std::span<const std::string> trashed);
  // Whether the occupant noted last (add) could be the item of `row`: a file
  // of the size and hash of a file row it stands for (the row itself, or one
  // under its folder), alone or inside a folder set aside. A row that records
  // no hash stands for nothing: the pairing of renames cannot pair it, so no
  // wait could keep its id, and a size alone would hold it back for any file.
  [[nodiscard]] std::expected<bool, std::string> newest_could_be(const SyncEngine& engine, const store::Entry& row);

 private:
  // The files of one size an occupant holds, each read for its hash on the
  // first question about that size.
  struct SameSize {
    std::vector<std::string> unread;
    std::unordered_set<std::string> hashes;
    bool unreadable = false;  // a file that could not be read: it may be any of that size
    // Whether one of these files has `hash` (or could not be read).
    bool could_hold(const SyncEngine& engine, const std::string& hash);
  };
  using FilesBySize = std::unordered_map<std::uint64_t, SameSize>;
  struct Occupant {
    std::string place;
    std::string now;
    bool folder = false;
    std::uint64_t size = 0;
    std::optional<FilesBySize> files{};  // what it holds (itself for a file), listed on first need
    bool unlisted = false;               // a folder that could not be listed: it may hold anything
  };
  // The file rows `row` stands for, each recording a size and a hash: itself,
  // or those under its folder.
  [[nodiscard]] std::expected<std::vector<store::Entry>, std::string> file_rows(const SyncEngine& engine,
                                                                              const store::Entry& row) const;
  // Whether `occupant` could be the item of one of `files` (file_rows), each
  // looked up by its size: linear in the rows and the occupant's files.
  bool could_be(const SyncEngine& engine, Occupant& occupant, std::span<const store::Entry> files);
  FilesBySize& files_of(const SyncEngine& engine, Occupant& occupant);
  std::vector<std::string> places_;
  std::vector<Occupant> occupants_;  // what may hold trashes back
  std::map<std::string, std::string> moved_out_;  // remote id -> where it lies now
};

}  // namespace vorlix::sync

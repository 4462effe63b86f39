// The apply step: carries a checked plan out on the service and in the folder.
//
// The plan is sorted into eleven buckets run in a fixed order (local folders,
// remote folders, local moves, remote moves, adoptions, downloads, uploads,
// conflicts, remote trash, local deletions, forgotten entries), each action
// after a cancellation and progress checkpoint. A failed action is recorded
// (counted in `errors`, its remote id usually deferred) and the step goes on;
// only cancellation and a few local or store failures stop it, with their text.
// An action never acts on a place whose occupant this step set aside (a
// conflict copy, the quarantine; set_aside.h lists the steps that do): the
// uploads, remote moves, adoptions and conflicts planned at or under it after
// the local moves are put off to the next pass, which plans them from what it
// finds; not those of an item that left a trashed folder there before it went
// aside (conflict.h), whose row leads to where it lies. A trash on the service waits where it could take what the pass did
// not see: where what went aside could be that item (a file missing here may
// lie in the copy, which the next pass pairs as a rename: a file of the size
// and hash a row records, so a folder's trash waits for a folder set aside
// only when it holds a file of a row under it), and for a folder while a move
// out of it failed or was put off (the trash would take the item along); the
// copy of an item the service trashed or replaced, unchanged or changed here,
// holds nothing back, so a stream of such replacements never keeps a deletion
// here waiting (pinned by the stories NameTakenMeanwhile,
// FolderRenamedHereIsNotTrashedBeforeTheMoveOutOfItReachesTheService,
// DeletionHereGoesUpBesideAServiceReplacingByRename,
// FolderDeletedHereGoesUpBesideIt, DeletionOfAFileListedWithoutItsHashGoesUpBesideAConflict
// and FileRenamedHereOntoANameTheServiceGaveMeanwhile, and by SetAsideCases).
// What is put off or waits counts in `errors` and in `waiting`: nothing
// failed, until the same item waited several passes in a row
// (repeated_waits.h, pinned by RepeatedWaits and
// SyncIterationTest.AWaitThatRepeatsIsAnItemInErrorAgain).
// What the local moves carry, the actions planned before them follow, each
// rule with the test that fails without it (S, M, E: the suites of
// tests/e2e/stories_test.cpp, move_destination_stories_test.cpp and
// excluded_stories_test.cpp; A: ApplyPlanTest in tests/sync/apply_test.cpp):
//  1. A new file's upload and both ends of a rename made here follow the row
//     nearest their path, their own or a folder's holding it, where a local
//     move carried it. [S.WhatIsNewInAFolderTheServiceMovesGoesUpFromWhereTheMoveCarriedIt]
//  2. An action that names its own item (an edit's upload, an adoption, a
//     conflict's local side) follows that item's own row only: it acts where
//     the row lies once the moves ran, waits when the row is gone, and keeps
//     its path when the item had no row. It never reaches the place of
//     another item's row: a folder of that name moved away never gives it the
//     other file's bytes. [M.CrossFolderSwap.*EditedHere,
//     M.NamesakeInTheOtherFolder.*] Nor a row lying at or under a place the
//     pass holds back (held_here): that row took no part in the plan, which
//     met the item (moved out of the held place on the service) where it
//     planned the action, and the action keeps that path. Followed into the
//     held copy, a conflict set the held file aside there and sent it up
//     into the excluded folder, and an adoption gave the held file the
//     item's row. [E.ItemMovedOutOfAHeldPlace.*]
//  3. A conflict takes the local version where its item's row lies and sends
//     it up as a conflict copy in the same pass; the service's version lands
//     at its service path. [M.CarriedFileEdited.*EditedOnBothSides]
//  4. A download clears the place its item's row named (download.h): only a
//     copy unchanged since the row goes to the quarantine, a changed one goes
//     aside as a conflict copy that goes up.
//     [A.DownloadClearsTheOldPlaceIntoTheQuarantineOnlyWhenUnchanged,
//     M.CarriedFileEdited.*EditedOnBothSidesWhileThePassRuns]
// The rows these rules read come from the store once before the local moves
// and once after, never per action.
// Runs on the pass's thread, one action at a time.
// Errors: display texts: kCancelledText, a store or file failure's text(), a
// retry record's text, or the move journal's ("RECOVERY_REQUIRED: ..."); an
// action's own failure is counted in `errors`, never returned.
#pragma once

#include <expected>
#include <vector>

#include "vorlix/sync/apply_step.h"
#include "vorlix/sync/error.h"
#include "vorlix/sync/plan.h"
#include "vorlix/sync/views.h"
#include "vorlix/time.h"

namespace vorlix::sync {

// Carries `plan` out. Answers the deferred ids, or the error that stopped the
// step (Cancelled when the cancel flag ends it) (what was done before it stays done).
// `held_here`: the local places the pass holds back; a local deletion leaves them be.
// `held_back`: the service items the pass took out of `remote` (NarrowedPass::removed),
// which still hold their names in their service folders.
[[nodiscard]] std::expected<DeferredIds, SyncError> apply_plan(SyncEngine& engine, std::vector<PlanAction> plan,
                                                               const RemoteView& remote, PassReport& report,
                                                               std::vector<std::string> held_here = {},
                                                               RemoteView held_back = {});
// The same with the clock that dates retry records and judges whether a file
// has settled (tests pass a ManualClock).
[[nodiscard]] std::expected<DeferredIds, SyncError> apply_plan(SyncEngine& engine, std::vector<PlanAction> plan,
                                                               const RemoteView& remote, PassReport& report,
                                                               const Clock& clock,
                                                               std::vector<std::string> held_here = {},
                                                               RemoteView held_back = {});

}  // namespace vorlix::sync

// What this device holds back from a pass, and who owns a path. hold_back
// (hold_back.cpp) builds the held places once per pass, before the scan, and
// settles the rows they concern; narrow_held takes them out of the three
// views before reconciling.
//
// Held places, path -> reasons:
//   ExcludedHere       where an excluded folder's local copy lies (the path its
//                      row holds), and the local copy of a tracked item (or of
//                      a folder of no row holding tracked items, rule 2) the
//                      service holds inside an excluded place
//   ExcludedOnService  where the service places an excluded folder now
//   LeftOutTwin        the path of a service item left out because its name
//                      differs from another only in letter case or Unicode form
//   RefusedName        where a service item lies whose name this device cannot hold
// Links and special files are not held places: the walk leaves them out and a
// tracked one keeps its tracked values.
//
// Who owns a path (owner_of), the first line that holds:
//   TrackedItem  a row of the base stands there, and the service holds its
//                item, placed, outside every excluded place: its own turn
//                in the plan moves it away, and the place is held from then on
//   GoneItem     a row of the base stands there, and the service no longer
//                holds its item: its own turn removes it
//   HeldPlace    the path is at or under a held place: nothing there is planned
//   LocalFile    otherwise: what lies here is new
// A row whose item the service holds inside an excluded place, or live but
// nowhere this device can place it (its folder unknown here, or its own
// parent), counts as no row. A gone item's row where an excluded folder with
// no row yet lies on the service never reaches owner_of: hold_back records
// that folder first, forgetting the rows at its place that no TrackedItem owns.
// Who asks: narrow_held, record_excluded_row and follow_included_items (both
// also read the held places themselves: another excluded folder's copy, an
// excluded place on the service; record_excluded_row also keeps off a row
// owner_of counts as no row, whose item the service holds), and the
// forgetting of rows above. Making room asks where tracked items are to go
// instead: the service's place of each row of the base it holds elsewhere,
// outside every excluded place; a held copy steps aside only onto a path no
// row of the base stands on.
//
// The rules, each with the test that fails without it (E: ExcludedStories and
// the other suites of tests/e2e/excluded_stories_test.cpp; S: the suites of
// tests/e2e/stories_test.cpp; HP, HB: HeldPlaces, HoldBack in
// tests/sync/held_places_test.cpp):
// Places
//  1. A name inside an excluded folder collides with nothing: nothing there is
//     synchronised. [E.TwinNamesInsideAnExcludedFolderAreNoError]
//  2. A tracked item the service holds inside an excluded place, or in a
//     folder this device has no record of (made inside one, where the item was
//     last seen), is held where it lies: a change here must not reach it.
//     [E.FileMovedIntoAFolderMadeInsideTheExcludedOneStaysHeld] So is one
//     under folders placed nowhere whose chain reaches one this device has no
//     record of (a new folder inside a tracked one the service moved into an
//     unknown folder there; or below a folder a pass received there, which no
//     row records): read as syncable, it went with its old folder's trash
//     here, and its deletion or edit went up.
//     [E.FileMovedUnderAHeldFolderOfAnUnknownOne.*,
//     E.FileMovedUnderFoldersOfNoRecordInsideTheExcludedOne.*] So is a
//     folder of no row here holding tracked items, given its row after the
//     scan (restore_folder_rows: a left-out twin placed again), when the
//     service holds it in an excluded place: its id would take what is made
//     in it into the excluded folder. [E.LeftOutTwinsCopy.*/TheFolderItMovesInto]
//  3. A folder excluded once the views are built is held from the list read
//     again before planning; the next pass sets its rows aside.
//     [E.FolderExcludedWhileThePassPlansSendsNothing]
// Rows
//  4. One row per id, and an excluded folder's record is never written over
//     another row (record_excluded_row). An excluded folder with no row is
//     recorded, set aside, where its copy lies here (a folder of no row
//     holding its children's rows; a left-out twin's children come down under
//     the twin's name), else where the service places it, so that a pass that
//     does not receive it still knows where it is.
//     [HB.RowsKeepTheLocalPathAndFollowTheServicesPlace] Recorded away from
//     its copy, that copy is held by rule 2 for one pass only, then sent up as
//     a new folder with what was made in it. [E.LeftOutTwinsCopy.*/TheTwinItself]
//     Never where another row claims the place: at or under another excluded
//     folder's copy, whose rows it would take over (that copy holds the
//     place; its inclusion lists it again)
//     [E.NewExcludedFolderAtTheNameOfAnotherExcludedCopy]; where the row of an
//     item the service holds stands (a TrackedItem, a held row), or lands
//     carried by a TrackedItem folder the plan moves, whose move would fail on
//     every pass for the path both rows claim (a folder moved there by its
//     own item's move is held instead, and no obstacle
//     [E.ExcludedFolderWhereATrackedFolderIsMovedInIsRecordedAtItsCopy]). So
//     kept out, it is left unplaced, received again until a pass records it:
//     forgotten at the commit, its place would hold nothing back, and a folder
//     made there would go up against its name on every pass.
//     [E.NewExcludedFolderAtTheNameOfATrackedFolderLeavingIt,
//     E.ExcludedFolderWhereAHeldFileLandsWithItsMovedFolder,
//     E.ExcludedFolderIsRecordedOnceAHeldFileLandedAtItsPlaceLeaves]
//     At the service's place, the rows no TrackedItem owns are forgotten: what
//     lies there is its copy. [E.TrashedFolderMadeAgainByTheOtherDeviceThenExcludedHere]
//     No folder row is restored over the record at a local folder of no row
//     holding its items (pass_views.cpp): tracked there, its turn would delete
//     that folder and the record. [E.FolderOfNoRowHoldingAFileOfTheExcludedOneLeavesItsRecord]
//  5. The excluded folders' rows are set aside (status 'ignored', out of the
//     base) and keep the path of the local copy; the rows of the items a pass
//     receives take the service's name and parent, so that later passes know
//     where it holds them. [HB.RowsKeepTheLocalPathAndFollowTheServicesPlace]
//     A move sent for such a row compares the service's parent with the
//     folder at its path here, not with the row's: a rename made here
//     would go into the service's folder.
//     [E.FileRenamedHereWhileTheServiceMovedItOutGoesWhereItLiesAtInclusion]
//     The folder enters the exclusion list recorded as applied at once, not at
//     the commit: included again before any pass commits, it still makes the
//     next pass read the whole listing, which alone brings back what rule 10
//     forgets. [E.CopyDeletedHereThenIncludedBeforeAnyPassCommitsComesBackDown]
//     The scan judges the copy's files by these rows as it judges tracked
//     ones: a file of the size and time its row recorded is not read again.
//     [E.AnUnchangedHeldCopyIsNotReadAgain] A file of a held copy that no row
//     records (made or moved there while held) is read only when a tracked
//     file missing here, or replaced, has its size (the search of rule 17 is
//     its only reader), and once per change of its size and time: the scan
//     remembers its hash in the store. Read on every pass, a copy of large
//     local-only files cost a full read of them all every few minutes.
//     [E.AFileMadeInAHeldCopyIsReadOncePerChangeAndOnlyWhenATrackedFileCouldBeIt]
//  6. A held row whose item the service trashes stays, made its own parent:
//     placed nowhere, it holds back nothing the service puts at its old place,
//     and it is the record of what lay here for the inclusion.
//     [E.NewFolderWhereTheTrashedExcludedOneLastStoodComesDown,
//     E.FilesTrashedInsideTheExcludedFolderSettleAtInclusion]
//     A whole listing read while the folder is still excluded leaves the rows
//     it no longer lists at or under its copy, set aside or not yet, and those
//     of rule 18 (feed.h): forgotten, the copy would go into the quarantine
//     with what was made or moved into it here, and a tracked item moved in
//     would read as deleted here. [E.TrashedExcludedFolderInAWholeListing.*,
//     E.PlaceMovedIntoTheExcludedFolderThenTrashed.*ThenWholeListing]
//  7. A set-aside item found outside every excluded place without being
//     received has a record older than the service's: it is left unplaced and
//     the whole listing asked for. [E.FileEditedThenMovedOutOfTheExcludedFolderInANewOne]
// Inclusion
//  8. The whole listing read at an inclusion settles the set-aside rows it no
//     longer lists, and the rows it records inside the included folder (rule
//     18), as the service's deletion (feed.h): an unchanged copy goes into the
//     quarantine, what is new or changed here stays and goes up.
//     [E.IncludedAfterTheServiceTrashedIt.WhatChangedHereStaysAndGoesUp,
//     E.PlaceMovedIntoTheExcludedFolderThenTrashed.*] Not those at or under
//     the copy of a folder excluded now inside the included one: they stay as
//     they are until its own inclusion.
//     [E.FolderExcludedInsideOneIncludedAgainThenTrashed.*]
//  9. A copy included again, or of an item the service moved out of every
//     excluded folder as its rows recorded it (rule 16), moves to the
//     service's place, its rows following, still set aside; into its service
//     parent's tracked folder where that lies here, which the plan then moves
//     with it, or the copy would stand where that folder is to go
//     [E.HeldCopyMovedOutIntoAFolderTheServiceRenamesGoesWithIt]: not while that
//     place is an excluded one
//     [E.IncludedFolderMovedIntoAnotherExcludedOneStaysWhereItLies] (once that
//     one is included, the plan's move carries the copy, and what was made in
//     it goes up from where it lands, in the same pass
//     [E.CopyWaitingInsideAnExcludedFolderGoesUpWithItsInclusion]), nor onto a
//     TrackedItem or GoneItem, whose own turn comes first
//     [E.IncludedCopyWaitsForATrackedFolderLeavingItsPlace], nor into a held
//     place here (the copy around it, when the service gave the item that
//     copy's name), where it waits without a failed move on every pass
//     [E.ItemMovedOutOntoItsOwnExcludedCopyWaitsInsideIt], nor into a tracked
//     folder missing where its row lies (moved or deleted here, perhaps into
//     a held place), which would be made again there beside its own copy
//     [E.CopyMovedOutIntoAFolderMovedHereIntoAHeldPlaceWaits]; a copy that cannot
//     move keeps its rows where it lies, so the plan's own move carries it (an
//     untracked occupant becomes a conflict copy), never sent as a new item.
//     [HB.ACopyThatCannotFollowItsFolderRejoinsTheBaseWhereItLies,
//     E.ExcludedFolderNameTaken.LocalFolderWaitsUntilIncludedAgain/Synced]
// 10. A row included again whose copy is still here, of its kind, rejoins the
//     base as recorded: the plan merges knowing what both sides held, so only a
//     change on both sides makes a conflict copy. [E.UntouchedCopyTakesTheServicesEditWhenIncludedAgain]
//     Any other such row is forgotten, and its item comes down again: a
//     deletion made here while excluded never reaches the service
//     [E.FileDeletedHereWhileExcludedComesBackDown]. A row trashed while held
//     that rejoins so (carried out by its folder, in any pass: a whole listing
//     leaves it in the held copy, rule 6) is settled as the service's
//     deletion, as rule 8 does: forgotten, its untouched copy would go up
//     again, a trashed item restored, one pass after the device came to rest
//     when a whole listing carries it. [E.FileTrashedWhileHeldThenCarriedOutByItsFolder,
//     E.TrashedItemCarriedOutOfTheHeldCopy.*]
// 11. A copy included again carries the copy of a folder still excluded
//     inside it: that one is held where its row lies then.
//     [E.FolderExcludedInsideOneIncludedAgainIsCarriedAndStaysHeld]
// Making room
// 12. A held copy standing where a tracked item is to go steps aside, or the
//     item's move would wait on it for good: at its place
//     [E.TrackedFolderTakesTheNameWhereTheExcludedCopyLies], under it
//     [E.HeldCopyMakesRoomForATrackedFileGoingInsideIt]. It goes into the
//     folder where its own item's service parent lies here
//     [E.ExcludedFolderMovedIntoTheOtherDevicesOneWhichTakesItsName] (for an
//     excluded folder's copy, the folder last seen at its row's place: the
//     copy renamed away is found only after, rule 23, and carried off with
//     its rows what had moved in, which went up as new [E.HeldPlaceMakingRoom.*]), else
//     beside itself under a temporary name; its rows and base entries follow.
//     [E.HeldFileMakesRoomForATrackedFolderTakingItsName] A copy that lands
//     with the tracked folder holding it on a tracked row that leaves that
//     place (moved away or trashed) needs no step aside: the plan settles the
//     row without taking the copy for its item. [E.HeldCopyLandingOnATrackedRow.*]
// Narrowing
// 13. At or under an excluded folder's copy nothing here or in the base takes
//     part; the rows taken out, and the set-aside ones when the plan trashes,
//     still go to the deletion guard, which counts each one the service holds
//     inside a trashed folder, by its parents when the pass left it unplaced
//     (rule 22 trashes a folder holding them only once a move carries them
//     out of it: they count still, as the tracked items moved out do).
//     [E.HeldItemsInAFolderDeletedHereKeepItStanding] At or under its service place every service item is taken out,
//     for the deletion guard to count [E.ExcludedFolderMovedIntoAFolderDeletedHereKeepsItStanding],
//     and what lies here is held unless a TrackedItem
//     [HP.NarrowingTakesOutBothPlacesButNotWhatATrackedItemOwns] or a GoneItem
//     [E.TrashedFileWhereTheExcludedFolderComesIsRemoved] owns the place.
//     A folder the service trashed is removed here around the held places
//     inside it (held_here), which stay where they lie with the folders
//     holding them, as what was never sent does: removed with it, a tracked
//     item held there read as deleted here, and its deletion went up.
//     [E.FolderTrashedAroundAHeldPlace.*] Their rows stay too, whatever the
//     service lists of what the folder held (delete_entry_subtree never
//     enters a set-aside row): with the folder listed alone, an excluded
//     folder's rows went with its own, and the next pass sent the copy up
//     with what was made in it. [E.TrashedAroundAnExcludedFolder.*] Nor a
//     row lying in a held place there, still naming the folder as its parent
//     (its item moved by the service into a held place): deleted, its kept
//     file went up as new beside its item; nor with the rows of a folder
//     deleted inside it, which its own deletion may not reach.
//     [E.FolderMovedIntoAHeldPlaceByTheOtherDevice.*,
//     StructureTest.LocalDeletionKeepsTheRowsOfAHeldPlaceInACoveredFolder]
//     A whole listing settles a row it no longer lists (but those rule 6
//     leaves and those rule 8 settles) as the change feed settles a trashed
//     item: it reaches the plan as its item trashed (apply_full_snapshot), so
//     only content unchanged since its row goes into the quarantine, what
//     changed or is new stays and goes up, an item still listed elsewhere is
//     moved there first, and a folder holding a held copy stays standing
//     with it, a tracked item moved into that copy held and live on the
//     service. Sent whole into the quarantine before the plan, the folder
//     took all of it along, and the pass reported nothing.
//     [E.TrashedOnTheServiceWhileChangedHere.*]
// 14. Under a left-out twin or a refused name only what lies here untracked is
//     held. [HP.WhatLiesHereUnderALeftOutNameWithoutARowIsHeldBack] A held
//     copy there still finds the tracked items moved into it (rule 17), or
//     they read as deleted here. [E.HeldCopyUnderALeftOutTwinFindsWhatWasMovedIntoIt]
//     A file of the user's held at a left-out twin folder's own name is held
//     only until what the service holds in the twin comes down, a file or a
//     folder: it then goes aside as a conflict copy (make_folders_of, sent
//     as a new file), or every pass would fail to make the folder.
//     [S.TwinFolderComingDown.*]
// 15. A service item placed where a held copy lies, now or once the tracked
//     folder holding it moves (landing_place), is held with it: tracked, taken
//     out; untracked, left unplaced, so the pass receives it again until it
//     can be placed [HP.AServiceItemWhereAHeldCopyIsCarriedByItsFolderIsHeld];
//     but a tracked item that stays in the pass stays, or it would read as
//     deleted. [HP.ATrackedItemPlacedWhereAHeldCopyLiesStaysInThePass]
// Made here while held: nothing of it leaves while the place is held
// 16. A held copy follows the service's move out of every excluded folder only
//     as its rows recorded it: each file of the recorded size and time, each
//     folder present, nothing untracked under it. Else it stays held where it
//     lies, rows and all, and the service's item, with what it holds there,
//     stays unplaced until the inclusion [E.HeldCopyMovedOutByTheService.*],
//     also when no pass applied the untick before (the rows set aside by the
//     pass that receives the move): read then as the service's item come
//     down at its new place, the changed copy went into the quarantine
//     [E.HeldCopyMovedOutByTheService.*BeforeAnyPass,
//     E.EditHeldWhenTheOtherDeviceRenamesTheFolderBeforeAnyPass],
//     received again by every pass that runs in full: a pass nothing else
//     makes run in full (no page item, no local change, nothing to retry)
//     still ends at once [E.AnItemHeldUntilTheInclusionLetsAQuietPassEndAtOnce].
//     So does a tracked item the service moved in and out again
//     [E.PlaceMovedBackOutOfTheExcludedFolderStaysHeldWithWhatWasMadeInIt].
//     That service place is held as an excluded folder's is, or what lies here
//     there would go up against the item's name for good.
//     [E.LocalFolderAtTheServicesPlaceOfAHeldCopyWaits]
// 17. A tracked item whose content lies in a held copy is held with it
//     (moved_into, narrow_held): its row keeps its path, so that at inclusion
//     the plan reads the move as any move made here; its service item is left
//     unplaced (received again on every pass), and its place on the service
//     is held unless a row stands there.
//     [HP.ATrackedItemMovedHereIntoAHeldCopyIsHeldWithIt, E.MovedHereIntoAHeldPlace.*]
//     So is its trash, which no plan settles while the row is held
//     (NarrowedPass::trashed_held): committed as applied, the row read as
//     live, and its item's move failed on every pass. [E.TrashOfARowHeldWithItsFolder.*]
//     Rows record no file identity: the content is found by what a move
//     keeps, and only so. What the views answer for sure comes first: a file
//     standing at a file row's own path is that item, changed or not, never
//     moved into a copy, whatever a copy holds alike (copied there keeping its
//     time, then edited here: the edit goes up)
//     [HP.WhatStandsAtATrackedItemsPathDecidesBeforeALookAlikeInAHeldCopy,
//     E.CopiedIntoTheHeldCopyThenEditedHere.*,
//     E.MovedHereIntoAHeldPlace.ANewFileAtItsOldPlaceIsItsEdit]; a row
//     found outside every held place (a file of its content, and of its time
//     where something else lies at its path, where the rename pairing looks)
//     was renamed or moved here, and goes up as such, keeping its id, also
//     from under a folder held as moved into the copy (moved out before it).
//     Not a row under such a folder whose file lies, with its content, at its
//     place in a folder of no row in a copy (where the moved folder lies): it
//     went in with its folder and is held there, and a file of its bytes
//     outside (a copy of it, another tracked file of them moved out) is a
//     look-alike, never its move: read as moved out, its item moved on the
//     service onto the look-alike while held, and its own file went up as new
//     at the inclusion. [E.LookAlikeOutside.*,
//     E.ImagesFolderChangedBesideAHeldCopy.GoesWhereItsOwnFilesAre/IntoTheCopyOneFileCopiedOut]
//     That folder is the one the moved folder became: of its name, where a
//     folder of no row of that name lies in a copy (a folder moved keeps its
//     name, and is found by it); only where none does, any such folder (moved
//     in under another name, it was found by its files)
//     [E.LookAlikeOutside.*IntoAHeldCopyUnderAnotherName]. A copy of the
//     tracked folder made in a copy under another name, before a file left
//     it, says nothing of that file: read as held by it, the file moved out
//     went up as a new item, and its own item and id were lost.
//     [E.FolderCopiedIntoAHeldCopy.*]
//     A file outside answers for one row only, the rows of its content
//     claiming such files in path order: of two rows of one content, one
//     renamed here and one moved into a copy, the second read as renamed too
//     went up as deleted while its bytes lay held. [E.TwoRowsOfOneContent.*]
//     A missing folder is where its own files are: a copy holding one of them
//     with its content means it went into the copy, whatever lies outside
//     (read as renamed, the files the new folder lacks would be trashed on
//     the service while held here); else a new folder of no row outside
//     holding one at its place with its content means it was renamed there
//     (its other files edited or deleted with it); never its files found one
//     by one, as it may have gone into the copy emptied; look-alikes (same
//     names and sizes, other bytes) are none of its files; only where neither
//     side holds any does a name decide (a below). [HP.AMissingFolderIsWhereItsOwnFilesAre,
//     E.ImagesFolderChangedBesideAHeldCopy.*] An item of a copy as its
//     set-aside row recorded it (its kind, a file's size and time) is the
//     copy's own, never a match; a tracked file moved onto it is one.
//     [HP.ATrackedFileMovedOntoTheCopysOwnFileOfItsNameIsHeld,
//     E.RenamedHereBesideAHeldCopy.*,
//     E.FileMovedOutOfAFolder.ThenTheFolderMovedIntoTheHeldCopyKeepsEveryId/*,
//     E.DeletedHereBesideTheCopysOwnFileOfItsNameGoesUp]
//     a. Missing at its path: an untracked item of its kind in a copy with its
//        name or, for a file, its content; for a folder of no tracked item,
//        found by nothing of its own, a folder of no row at a copy's own place
//        holding nothing the copy's rows recorded (the copy lies nowhere here,
//        or is empty: what lies in that folder may have come with it).
//        [HP.AFolderOfNoTrackedItemRenamedOntoAHeldCopysPlaceIsHeldWithIt,
//        E.FolderRenamedOntoAnExcludedFolderNeverReceived.*,
//        E.EmptyFolderDeletedBesideAReceivedExcludedCopyLeavesTheService]
//     b. Something of another kind at its path, made there since: the copy
//        holds its file as a move leaves it (content and file time) or a
//        folder of its name. That path is held with it, or what was made
//        there would go up as the item's edit. A file at a file's path is
//        never so held (above): a new file made where the item lay, moved
//        into the copy, is its new version, and the copy's file goes up as
//        new at inclusion. [HP.WhatStandsAtATrackedItemsPathDecidesBeforeALookAlikeInAHeldCopy]
//     c. At its path, a file another row recorded (content and time), missing
//        at its own: that path counts as missing and, held, is a held copy in
//        turn (moved_into repeats), so the file moved onto it is held too.
//        [E.RenamedOntoAFileMovedIntoAHeldCopy.*]
//     d. A tracked item the service holds under one so held is held where it
//        lies, as one inside an excluded place (rule 2): its service place
//        lies in the copy here, and its move there would fail on every pass
//        where a file now holds the name. [E.TrackedFolderMovedIntoAPlaceMovedHereIntoAHeldCopy.*]
//     What matches by chance only waits for the inclusion. What matches
//     nothing is not held, and only what was made outside goes up: a file both
//     edited and renamed in the copy reads as deleted here
//     [E.FileMovedIntoAHeldPlaceThenRenamedThere.*]; one edited there with
//     something new at its path reads as edited at its path, and the copy's
//     bytes stay held. [E.FileEditedInTheHeldPlaceWithANewOneAtItsOldPlace]
//     Never a GoneItem: its own turn forgets the row, or held it would keep
//     its place from a tracked item moving there, for good.
//     [E.FolderDeletedOnBothSidesNamedLikeOneInTheExcludedCopyFreesItsName]
//     Such a row stands for where its item was, not for a place on disk: it
//     never refuses a service item's move into its path where nothing of its
//     kind lies (local_moves.cpp). It steps aside, dropped with the rows under
//     it and the whole listing asked for: the service's item comes down again
//     where the service holds it, and what was moved into the copy stays held
//     until the inclusion sends it as new, or the move would fail on every
//     pass until then. [E.ServiceRenameOntoThePlaceOfAFolderMovedHereIntoAHeldCopy,
//     LeftBehindRow.* in tests/sync/local_moves_test.cpp]
//     At inclusion, an item moved here where the service moved it too is
//     looked for where the copy lies before it follows the service's move
//     (reconciler.cpp): its row follows it there, or the copy would wait for
//     its row to leave the copy's new name and the row for the copy.
//     [E.FolderMovedHereIntoTheCopyAsTheServiceMovedItFollowsItAtInclusion]
// 18. A tracked item the service trashes while it holds it inside an excluded
//     folder (its last word on the item, or else the row, places it there)
//     stays held where it lies until the folder is included again, its row
//     naming that folder as its parent (the folders between may have no row
//     here); the whole listing read then settles it as rule 8 does. The row
//     speaks for a place moved out and trashed before a pass saw it outside:
//     it left held, with what was made in it.
//     [E.PlaceMovedIntoTheExcludedFolderThenTrashed.*] So is one under a
//     tracked folder held already (moved in by the service), naming the
//     excluded folder holding it when its own chain reaches none (trashed
//     before the move in, the folders between moved out since): naming that
//     folder still, it read as live once the folder moved out, and was
//     fetched on every pass. [E.FileTrashedUnderAPlaceMovedIntoTheExcludedFolder.*]
//     So is one whose chain of parents reaches a folder this device has no
//     record of (made inside an excluded one, as in rule 2): only a held
//     place can hold it, which one unknown. Its row keeps the service's
//     parent, read on later passes as live under that folder (rule 2), until
//     a whole listing places the folder: inside one still excluded, the row
//     names that one as above; outside every one (included since), the plan
//     settles it as the service's deletion. A folder no listing places
//     (trashed since) keeps it held until no folder is excluded. Read as an
//     ordinary trashed item, an edit made here went up while held.
//     [E.FileTrashedUnderFoldersOfNoRecordInsideTheExcludedOne.*]
// 19. A folder set aside as a conflict copy (move_to_conflict_copy,
//     conflict_copy.h: by a conflict, to free the place a tracked item moves
//     to, or any other set-aside) takes along the set-aside rows inside it,
//     and the rows of the tracked items lying in it: the held copy there
//     stays held instead of going up with the folder
//     [E.HeldCopyInsideAFolderSetAsideAsAConflictCopy.*], and a tracked item
//     keeps its id instead of going up as new from the copy while its service
//     item comes down again [LocalMoves.FolderOccupantOfADeletedItemTakesItsRowsAside
//     in tests/sync/local_moves_test.cpp]. But a tracked item the service
//     moved out of a folder it trashed is not that folder's to carry: before
//     a local move clears the folder's copy (alone or at a journal batch's
//     free end), the item leaves it here, edited or not, for its service
//     folder where that folder lies here, under its service name, its row
//     with it; its own move starts from there, its edit goes up to its item
//     in the same pass, and it never goes up as new from a copy nor to the
//     quarantine with the folder (move_out_what_the_service_moved_out,
//     conflict.h) [the same test, MovedOutOfATrashedFolder.* in
//     tests/e2e/move_destination_stories_test.cpp]; so too when its service
//     folder was itself in the trashed folder and leaves it later in the walk,
//     whatever the order of their names [MovedOutAfterItsFolder.*, there].
//     A held copy never goes to the
//     quarantine: a folder the service replaced (the row of an item it
//     trashed, where a tracked item moves) that holds one goes aside so even
//     when nothing in it changed (is_untouched_copy, conflict.cpp); taken for
//     the trashed item's untouched copy, it took the held copy off this
//     device while the folder was still excluded.
//     [E.UntouchedHeldCopyInAFolderTheServiceReplaced.*] Nor does a tracked
//     item's move make such a folder: it lands in its service folder wherever that folder's
//     row lies here (carried away by a copy's or another folder's move at an
//     inclusion), whose own move carries it later, or waits while that folder
//     is not on disk there (local_moves.cpp). [E.TrackedMoveUnderAFolderStillLyingElsewhere.*,
//     LocalMoves.ItemLandsInItsFolderWhereverThatFolderLiesHere,
//     LocalMoves.ItemOfABatchLandsInItsFolderWhereTheBatchCarriesIt]
// 20. A resynchronisation of the space in its own folder keeps what says where
//     each held copy lies (reset_context_store, HeldCopies::Keep): the rows
//     set aside, the rows of every folder of the stored exclusion list, set
//     aside or not yet (unticked while paused, or while passes fail before
//     applying it), each row whose parent has no row (a tracked item the
//     service holds in a folder it made inside an excluded one, rule 2), those
//     reachable from any of them through their parents (tracked items the
//     service holds inside an excluded folder) and the applied exclusion list.
//     Forgotten, the first pass after it took each copy the service renamed,
//     moved or trashed for a folder made here, and sent it up with what was
//     made in it; and a held file edited here went up as a new item beside
//     its own. [E.ResetWhileExcluded.*] So does one made while that folder is
//     missing or bare, whenever folders are unticked (command_support.cpp):
//     the folder may come back with their copies. Forgotten, the copy of a
//     folder the service trashed went up from it, live again with what was
//     written in it while unticked, and Réglages named the unticked folders
//     by their ids. The rows kept make the space read as an unavailable
//     volume until its folder is back (sync_iteration.cpp, which says the
//     way out): for a folder lost for good, the person ticks every folder
//     again, and a reset then starts the space over from the service.
//     So does the reset of a space given a new place ("Modifier…") while
//     folders are unticked: the new place may be the old folder reached
//     through another path, or hold another copy; forgotten, the copy of a
//     trashed folder went up live and a renamed one as a duplicate.
//     [ModifyWhileTheFolderIsAway.*, ResetWhileTheFolderIsAway.*,
//     CommandStory.AFolderLostForGoodWhileOneIsUntickedStartsOverOnceTickedAndReset
//     in tests/app/stories/command_stories_test.cpp]
// 21. Whether a name is free in a service folder (a rename made in the folder
//     an item leaves, a move into the one it goes to: remote_actions.cpp)
//     counts what the pass holds back there as the service does: the items
//     the narrowing took out (NarrowedPass::removed, handed to the apply
//     step) as well as those its view keeps unplaced (a left-out twin). Blind
//     to an excluded folder of that name, the request went where the service
//     refuses it, on every pass. [E.NameHeldBack.*] A refused name never
//     equals one this device sends: every name it sends is one it can hold.
// Around a held place: nothing held back leaves with a change made here
// 22. A tracked folder missing here whose service folder holds anything this
//     device holds back (an excluded folder or what it holds, a left-out
//     twin, a refused name, the service place of an item held with a copy)
//     is never trashed: the trash would take that along. Found renamed or
//     moved here (a copy that lay in it followed there, rule 23, or each of
//     its files found in a new folder, with its content: a new folder beside
//     its deletion holding one of them, or look-alikes of the same names and
//     sizes, is not it, and the excluded folder carried there went where
//     nobody moved it [E.TrackedFolderDeletedBesideOneLikeIt.*]; moved_here,
//     holds_each_file_of), each excluded folder it holds is
//     carried there on the service by id, its row staying where its copy
//     lies, and only the emptied folder goes (a carry that fails keeps it
//     standing until a later pass carries); holding an item this device
//     has no row of (put there by the service since), it stands with it,
//     and with what it holds back, carried nowhere, and comes back here:
//     trashed, that item lived only in the service's trash, on no device
//     when its download failed in that pass; carried while the folder
//     stood, the excluded folder went where nobody moved it, into another
//     device's folder when the new name was taken there
//     [E.RenamedHereAroundAHeldPlace.*] (a tracked item there, moved by its
//     own turn, keeps nothing standing). Not when that place lies, on the
//     service, inside the folder itself (moved here into a folder the service
//     moved into it): carried there, it went with the trash.
//     [E.FolderMovedIntoOneTheServiceMovedIntoIt.*] Nor when the folder found
//     is where its own row lands once the plan moves the folders holding it
//     (carried by its parent's move, not renamed): the carry resolved that
//     place to the folder itself. [E.FolderCarriedByItsParentsMoveHereIsNotRenamedWhereItsRowLands]
//     Else it stands and comes back here, empty, once;
//     what it tracks is trashed item by item. A left-out twin or a refused
//     name, with no row to carry, keeps it standing so too. A folder holding
//     nothing held back still goes as one trash. [E.ChangedAroundAHeldPlace.*]
// 23. An excluded folder's copy the person renames or moves here, or carries
//     by renaming or moving the folder holding it, stays held where it lies
//     (where_copy_lies: a folder of no row that is the one last seen at its
//     place, by device, inode number and stamp, also where the service places
//     an item held back here, only another copy or a name held back hiding
//     it [E.HeldCopyMovedWhereTheServicePutsIt.*], or, when none is, one
//     holding each of its recorded files at its place, one at least as
//     recorded): its set-aside rows follow it,
//     nothing in it goes up, and the service keeps the folder where it holds
//     it until the inclusion moves the copy there. Only the copy is held: a
//     file taken out of it is new where it lands.
//     [E.ChangedAroundAHeldPlace.*TheHeldCopyItself, E.ChangedAroundAHeldPlace.*CopyBelowTheTop]
//     The pass that finds the copy where it went reads its views again from
//     there: an item the service moved out of it leaves it in that pass, as
//     from a copy lying at its place. [E.ItemMovedOutOfAHeldCopyMovedHere.*]
//     A folder standing at the copy's place is the copy only when it is the
//     one last seen there (or none was seen): another was made at its name
//     once the copy left, and the copy is looked for where it went, or what
//     was made in it went up from there as new.
//     [E.HeldCopyMovedAwayThenAFolderMadeAtItsName] The folder last seen at
//     the copy's place is the copy also where a row stands (renamed onto
//     the place of a tracked item moved or deleted here): it steps aside
//     beside itself under a temporary name, so that its rows can follow it
//     and the row reads as missing, its item found where it went; read as
//     that item, the copy went up as its content.
//     [HP.ACopyMovedHereIsTheFolderLastSeenAtItsPlace,
//     E.HeldCopyRenamedOntoATrackedFoldersPlace.*] So does a copy found
//     where a tracked item is to go (rule 12, which runs before the copy is
//     found): the item's move waited on it, and the pass read the copy's
//     files as the item's. [E.HeldCopyRenamedWhereTheServiceRenamesATrackedFolder.*]
//     Which folder is the copy is remembered at the untick, and for a folder
//     unticked with no row (forgotten by a reset) when a pass records it,
//     not only once a pass's scan ends: cancelled before, the pass left the
//     copy unknown, and a copy moved then went up with what was made in it.
//     [E.CopyOfAFolderUntickedWithNoRowIsFoundOnceRecorded]
//     The stamp is the folder's birth time, else its inode generation number
//     (ext4 made with 128-byte inodes keeps no birth time); where the file
//     system keeps neither (some network or FUSE file systems), the folder
//     of the copy's device and inode number may be a new one given the
//     number the copy freed: it is the copy holding the copy's recorded files
//     (as the search by files asks, also where a row stands), or at a row's
//     place holding nothing of that row's own as recorded (the copy renamed
//     onto it); never a tracked folder holding its own rows (one the engine
//     made there, moved aside, kept its rows synced at a path holding
//     nothing), and a folder of no row is a guess, held where it lies while the folder is excluded
//     (holding back wins over sending), the copy's rows staying where it
//     lay: the inclusion brings the service's folder down there and the
//     guess goes up as a folder of its own. Followed, it took the excluded
//     folder's name at the inclusion and its files went onto the service's
//     folder, one of a recorded name as that file's new version. A copy that
//     recorded no file has no row that could take what the folder holds for
//     its own: a folder of no row of its number is followed as the copy, so
//     it stays held wherever this device moves it; held only where it lay, it
//     went up with what was written in it inside a folder set aside around it.
//     [HP.AFolderKnownByItsNumberAloneIsAGuess, E.FolderTakingAHeldCopysNumber.*]
//     Such an identity whose copy no folder holds is dropped by the first
//     pass that finds none: kept, it took the next folder given the number.
//     With the identity read only where a birth time was kept, a copy renamed or
//     moved on such a file system went up with what was made in it.
//     [HP.ACopyMovedHereIsTheFolderLastSeenAtItsPlace,
//     E.HeldCopyMovedHere.*WithoutBirthTime, E.HeldCopyMovedHere.*WithNeitherStamp,
//     E.HeldCopyLandsOnAnotherPlace.*With*, E.HeldCopyRenamedOntoATrackedFoldersPlace.*With*]
//     The identity is kept on the excluded folder's own row, lost only with
//     it; one that no longer reads is dropped alone. Kept in one config value
//     read whole, a fault in one entry lost every copy's, and a copy renamed
//     since went up with what was made in it.
//     [E.AHeldCopysIdentityThatNoLongerReadsLosesOnlyItself,
//     EntriesTest.AHeldCopyIdentityGoesOnlyWithItsRow in tests/store]
// Runs on the pass's thread. Errors: a store or file failure's text().
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vorlix/api/records.h"
#include "vorlix/store/entries.h"
#include "vorlix/store/mirror.h"
#include "vorlix/store/store.h"
#include "vorlix/sync/collisions.h"
#include "vorlix/sync/filters.h"
#include "vorlix/sync/reconciler.h"
#include "vorlix/sync/views.h"

namespace vorlix::sync {

struct SyncEngine;

enum class HeldReason : unsigned { ExcludedHere = 1, ExcludedOnService = 2, LeftOutTwin = 4, RefusedName = 8 };

struct HeldPlaces {
  std::map<std::string, unsigned> paths;  // path -> its reasons, one bit each
  std::vector<std::string> exclusions;    // the excluded folder ids they were built from
  BaseView set_aside;                     // the rows set aside at or under the excluded folders' copies, by path
  // Excluded folders' copies the person moved here this pass (where their
  // rows lay -> where the copies lie now), their rows moved along.
  std::vector<std::pair<std::string, std::string>> copies_moved_here;

  void add(std::string path, HeldReason why) { paths[std::move(path)] |= static_cast<unsigned>(why); }
  // The paths held for `why`, in path order.
  std::vector<std::string> with(HeldReason why) const;
};

enum class PlaceOwner { TrackedItem, GoneItem, HeldPlace, LocalFile };

// The table above; `base` and `remote` as the pass holds them.
PlaceOwner owner_of(std::string_view path, const BaseView& base, const RemoteView& remote, const HeldPlaces& held);

// Where `path` lands once the nearest tracked folder holding it (a row of
// `base`) follows the service's move of it: the plan moves that folder, and
// what it holds goes along. `path` itself when that folder stays put.
std::string landing_place(const std::string& path, const BaseView& base, const RemoteView& remote);

// What hold_back needs of the pass.
struct HoldBackInput {
  const std::vector<std::string>& exclusions;       // the excluded folder ids read at the pass's start
  const std::vector<api::SyncItem>& processed;      // the items this pass received
  const std::vector<api::SyncItem>& refused;        // received items whose names this device cannot hold
  std::vector<store::Entry> ignored;                 // the rows set aside when the views were loaded
  const std::function<bool(const std::string&)>& tracked;  // whether an id had a row before this pass
};

struct HeldBack {
  HeldPlaces places;
  std::vector<CollisionRecord> left_out;  // the twins left out, to report
  bool moved_copies = false;              // a copy included again moved on disk: walk the folder again
};

// Builds what this pass holds back, and settles the rows it concerns (the
// rules above): a folder included again (or an item the service moved out of
// every excluded folder, its copy as recorded) moves its local copy to the
// service's place when it can, and rejoins `base`; an excluded folder with no
// row is recorded, set aside, where the service places it; a held copy in a tracked item's way
// steps aside; the excluded folders' rows are set aside and leave `base`;
// held rows of items the service trashed become their own parents, the others
// follow the service's name and parent; a held record older than the
// service's is left unplaced and the whole listing asked for
// (ask_for_full_listing). Removes the left-out twins' paths from `remote`.
[[nodiscard]] std::expected<HeldBack, std::string> hold_back(const SyncEngine& engine, HoldBackInput in,
                                                             BaseView& base, RemoteView& remote);

// Adds the places of the folders excluded since the pass began (ids in
// `exclusions` and not in held.exclusions), with no store change: the next
// pass sets their rows aside. A folder included meanwhile stays held until then.
[[nodiscard]] std::expected<void, std::string> hold_back_excluded_since(store::Store& store, HeldPlaces& held,
                                                                        const std::vector<std::string>& exclusions,
                                                                        const RemoteView& remote);

// The identity of the folder at a local path; none when it cannot be read.
using IdentityOf = std::function<std::optional<store::Identity>(const std::string&)>;

// Where the copy at `copy`, which its set-aside rows record but no longer
// lies there, lies here now: a folder outside every copy and place of a name
// held back (a service place of a held item may lie where a tracked folder
// stands here) that is the folder last seen at its place (`last_seen`,
// compared through `identity_of`, asked only of folders the view gives the
// copy's inode number: of the same stamp, Identity::is), whatever it holds
// now, also where a row stands (its item left that place); else one that may
// be it (no stamp to tell: Identity::may_be) holding each of the copy's
// recorded files at its place, one at least with the content recorded (the
// others may have been edited since), or at a row's place holding nothing of
// that row's own as recorded; or a folder of no row, outside every
// held place, holding them so; else, a guess, a folder of no row that may be
// it by its number alone. None when no such folder is here.
struct CopyPlace {
  std::string path;
  bool guessed = false;  // known by an inode number alone: it may be a new folder that took the copy's
  bool operator==(const CopyPlace&) const = default;
};
std::optional<CopyPlace> where_copy_lies(const std::string& copy, const HeldPlaces& held, const BaseView& base,
                                         const LocalView& local, const std::optional<store::Identity>& last_seen,
                                         const IdentityOf& identity_of);

// An excluded folder's copy moved here (renamed, moved, or carried by the
// folder holding it; a folder at its place that is not the one last seen
// there does not stop the search) stays held where it lies now: its set-aside rows follow
// it, in the store, in held.set_aside and in `set_aside`, and so does its
// place in `held` (where_copy_lies; noted in held.copies_moved_here). Found
// where a row of `base` stands, or where a tracked item is to go (its place
// in `remote`), it first steps aside under a temporary name beside itself,
// `local` following. The
// identity of each copy found here is remembered in the store for the next
// pass's search (read through `mirror`).
[[nodiscard]] std::expected<void, std::string> follow_copies_moved_here(store::Store& store,
                                                                        const store::Mirror& mirror,
                                                                        const BaseView& base, LocalView& local,
                                                                        const RemoteView& remote, HeldPlaces& held,
                                                                        BaseView& set_aside);

// The rows at or under `copies` (the excluded folders' copies: all set
// aside), in the order of `copies`. Fails with the store's text.
[[nodiscard]] std::expected<std::vector<store::Entry>, std::string> rows_at(store::Store& store,
                                                                           const std::vector<std::string>& copies);

// The items of `remote` placed at or under one of `places`, taken out of it.
RemoteView take_items_at(RemoteView& remote, const std::vector<std::string>& places);

struct NarrowedPass {
  NarrowedViews views;
  RemoteView removed;                 // the service's items taken out (at or under an excluded place)
  std::vector<std::string> untracked_here;  // local paths held back under a left-out twin or refused name, in path order
  std::vector<std::string> held_here;  // the local places at or under which nothing here takes part
  HeldOnService on_service;            // what the service holds that is held back, for the reconciler
  // The items the service trashed whose rows are held as moved into a held
  // copy: no plan settles their trash, so the pass queues it again.
  std::vector<std::string> trashed_held;
};

// Removes from the views, at or under each held place: every service item of
// an excluded place; what lies here and is tracked there at an excluded
// place, unless a tracked item owns that very path; what lies here untracked
// under a left-out twin or a refused name; the rows of the tracked items
// moved here into a held copy, and of those the service holds under one of
// them (but the files under them found outside every held place, which stay),
// what was made here at their paths since, and their service places
// (their items left unplaced). A service item placed
// where a held copy lies, or will lie once the pass moves the tracked folder
// holding it, is held too (left unplaced when it has no row).
NarrowedPass narrow_held(const HeldPlaces& held, BaseView base, LocalView local, RemoteView remote);

}  // namespace vorlix::sync

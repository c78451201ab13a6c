#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "records/history_query.h"
#include "station/claim_store.h"
#include "station/store_url.h"

// Which claim store a station uses, as the command line's --store and the
// window's setting name it: nothing (the default) is the store of this
// machine in the state folder, which needs no server; a postgresql:// (or
// postgres://) URL is the workshop's server, shared by the stations of
// several machines. The station knows only ClaimStore.

// Why `store` names no store; none when it does.
std::optional<std::string> StoreChoiceProblem(const std::string& store);
// True for a server's URL.
bool IsServerStore(const std::string& store);
// The store as messages name it: the URL without its password
// (StoreUrlWithoutPassword), or the state folder's store file.
std::string StoreDisplayName(const std::string& store, const std::string& stateDir);

StoreResult<std::unique_ptr<ClaimStore>> OpenClaimStore(const std::string& store, const std::string& stateDir);
// OpenClaimStore, to be called where the store is used: a claim worker
// opens its store on its own thread, and again after it would not open.
std::function<StoreResult<std::unique_ptr<ClaimStore>>()> ClaimStoreOpener(std::string store, std::string stateDir);

// The run records the store answers for, newest first, that `filter` lets
// through, to `take` until it returns false: the state folder's own, or
// with a server every station's copied there. False, with the reason in
// `error`, when they cannot be read. The state folder's lines that hold no
// record are counted in `unread` (a server keeps only records).
bool ScanStoreRecords(const std::string& store, const std::string& stateDir, const HistoryFilter& filter,
                      const std::function<bool(RunRecord&&)>& take, std::string* error,
                      UnreadLines* unread = nullptr);

// ScanStoreRecords, as lines of text oldest first (at most `limit` of the
// newest), each made as it is read so that a long answer holds no records.
std::optional<std::string> StoreRecordLines(const std::string& store, const std::string& stateDir,
                                            const HistoryFilter& filter, std::size_t limit,
                                            const std::function<std::string(const RunRecord&)>& line,
                                            std::string& error, UnreadLines* unread = nullptr);

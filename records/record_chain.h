#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The chain that makes a changed, removed or inserted line of runs.jsonl
// show. Each line written since carries "prev": the SHA-256, lowercase hex,
// of the line before it exactly as it is in the file, without its line end
// ("\n"). The first line of a file links to the SHA-256 of no bytes at all
// (kChainStart, what `sha256sum </dev/null` prints). The key is the last of
// the line's object, so that the store adds it to a record's JSON at the
// moment it knows the line before, under the file's lock.

// The SHA-256 of `bytes`, 64 lowercase hex digits.
std::string Sha256Hex(std::string_view bytes);

// The same, fed in pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Add(std::string_view bytes);
    // The hash of everything added; the object is spent.
    std::string HexDigest();

private:
    struct Context;
    Context* context;
};

// The link of the first line of a file.
inline constexpr std::string_view kChainStart =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// `json` (one object, no line end) with "prev":`prev` as its last key.
std::string WithPrev(std::string_view json, std::string_view prev);

// The "prev" of a line: none when the line is not a JSON object or has no
// such key (a line written before the chain); the text as it is otherwise,
// a hash or not.
std::optional<std::string> PrevOf(std::string_view line);

// True for 64 lowercase hex digits.
bool IsChainHash(std::string_view text);

// What --verify-records found in runs.jsonl.
struct ChainReport {
    enum class Break {
        None,
        // The line a link points past was changed, or lines after it were
        // removed: `line` is that line, the next one does not hold its hash.
        ChangedOrRemovedAfter,
        // `line` is not in the chain: the line after it holds the hash of
        // the one before it.
        Inserted,
        // `line` has no link though a line before it had one: a line put in
        // or edited by hand.
        Unlinked,
        // `line`'s prev is not a SHA-256 in lowercase hex.
        BadLink,
        // `line` is the file's first and does not link to the start: lines
        // before it were removed.
        HeadRemoved,
        // The file ends before records that the server has: `line` is the
        // first of them.
        TailCut,
    };

    std::uint64_t lines = 0;          // lines in the file
    std::uint64_t beforeChain = 0;    // lines 1..beforeChain carry no link (written before the chain)
    Break fault = Break::None;
    std::uint64_t line = 0;           // where, from 1
    std::uint64_t missing = 0;        // TailCut: how many records the file lacks
    std::string lastHash;             // of the last line; kChainStart for an empty file

    bool Clean() const { return fault == Break::None; }
    // One line for the person who asked: "line 7 was changed, or lines after
    // it were removed (line 8 does not hold its hash)", or what is clean.
    std::string Text() const;
};

// Checks a file's lines, fed in order, each without its line end (an
// unended last line as it is). Only the hashes of the last two lines are
// held, so a file of any length is checked in the same memory.
class ChainVerifier {
public:
    void Add(std::string_view line);
    ChainReport Finish() const;

private:
    ChainReport report;
    std::string last = std::string(kChainStart);   // hash of the line before the next
    std::string before = std::string(kChainStart); // hash of the one before that
    bool chained = false;
};

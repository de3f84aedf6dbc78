// rules/rule_index.h
//
// An index over every rule of a RulesHolder: one Vectorscan database that
// looks for all rules at once, so that a check scans its text once instead of
// running each rule in turn. The database only proposes candidate rules; each
// candidate whose type mask covers the check is confirmed with the holder's
// own PCRE2 pattern (RulesHolder::Match), so PCRE2 alone decides and a check
// gives exactly the decision of the rule-by-rule scan.
//
// A rule made of literal text and ".*" (nearly every rule of a real list) is
// looked for by its longest literal run, because Vectorscan misses some
// matches of wildcard patterns; a rule whose longest run is one character is
// tried one by one. When such a rule has another run of three characters or
// more, the database looks for that one too, and the rule is confirmed only
// when both were found ("document.write(*adframe" is not tried on every
// script that says "document"). Other patterns go in whole, and those
// Vectorscan cannot compile exactly are compiled in prefilter mode (it may
// propose too many candidates, never too few); the few it rejects even then
// are tried one by one on every check. Script blocks, which only script-text
// rules are asked about, are scanned with a second database of those rules.
// Patterns that mean the same byte by byte on ASCII text are compiled without
// UTF-8 mode (a smaller, faster database); the others keep it. Non-ASCII text
// is scanned too, but the two libraries fold the case of some non-ASCII
// characters differently and a byte-by-byte pattern sees a character as
// several bytes, so there only the rules made of literal text and ".*" are
// left to the database and the others are tried one by one; malformed UTF-8,
// and text holding a character that folds to an ASCII letter, go to the
// rule-by-rule scan.
//
// Short ASCII texts of one type are often scanned for nothing: a div's class
// name holds none of the literals of the rules for divs. So for each type
// whose rules are all looked for by a literal run, the index keeps the set of
// byte pairs those runs begin with (case folded); a text holding none of them
// cannot give a candidate of that type and is not scanned. Rules that match
// one whole text, a literal between the two anchors ("|ad|" of a list), are
// left out of the set and decided by a table of their literals instead (the
// text's case folded for caseless rules, and a final newline, which the end
// anchor allows, taken off).
//
// Immutable once built; Score may be called from any number of threads at
// once (each thread has its own scan scratch space).

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <bitset>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct hs_database;

namespace cvie {

class RulesHolder;

class RuleIndex {
 public:
  // How one rule takes part in the index.
  enum Mode : uint8_t {
    kNotIndexed = 0,  // a bad rule: never matches, not scanned for
    kExact = 1,       // in the database: its longest literal or its whole pattern
    kPrefilter = 2,   // in the database, compiled in prefilter mode
    kFallback = 3,    // tried rule by rule on every check
    // In the database by its longest literal run and another run of at least
    // three characters: a candidate only once both were found in the text
    // (each alone is common enough in scripts to cost a confirmation).
    kExactPaired = 4,
  };

  ~RuleIndex();
  RuleIndex(const RuleIndex&) = delete;
  RuleIndex& operator=(const RuleIndex&) = delete;

  // Compiles the index over the rules of `holder` (which must outlive it).
  // Null only when Vectorscan cannot build any database at all.
  static std::unique_ptr<RuleIndex> Build(const RulesHolder& holder);

  // The index as bytes (for a cache file), bound to the holder's rules by
  // RulesKey(). Empty on failure.
  std::string Serialize() const;
  // Rebuilds an index from Serialize() output. Null when the bytes are
  // damaged, were made by another program or library version, or belong to
  // other rules than those of `holder`.
  static std::unique_ptr<RuleIndex> Deserialize(const RulesHolder& holder,
                                                const std::string& bytes);

  // Loads the index from the cache file at `cache_path` when it is valid for
  // the holder's rules; otherwise builds it and writes the cache (a write
  // failure only costs time on the next start). `from_cache` (may be null)
  // tells which happened. Null when no index can be built.
  static std::unique_ptr<RuleIndex> LoadOrBuild(const RulesHolder& holder,
                                                const std::wstring& cache_path,
                                                bool* from_cache);

  // A key of the program version, the library version and every rule's
  // pattern and options: a cache is used only for rules with the same key.
  static std::string RulesKey(const RulesHolder& holder);

  // BLOCK_SCORE when a rule whose type mask shares a bit with `mask` matches
  // the `length` bytes at `text` (NUL-terminated), else 0: the same answer as
  // the rule-by-rule scan.
  int Score(uint32_t mask, const char* text, size_t length) const;
  // The same answer; on BLOCK_SCORE `*rule` is the first rule in list order
  // that matches (the rule the rule-by-rule scan stops at). A little slower
  // than Score on a blocked text (the scan goes on to the end of the text,
  // confirming only candidates earlier in the list); the same otherwise.
  int FindRule(uint32_t mask, const char* text, size_t length, size_t* rule) const;

  // True when the ASCII `text` may give a candidate of `mask` other than a
  // whole-text rule, so that it has to be scanned; false when no such rule
  // can match it.
  bool NeedsScan(uint32_t mask, const char* text, size_t length) const;

  // Counts by mode, for reports.
  size_t CountOf(Mode mode) const;
  // Bytes of the compiled database.
  size_t DatabaseBytes() const;

 private:
  RuleIndex(const RulesHolder& holder, std::vector<uint8_t> modes, hs_database* db,
            hs_database* script_db);
  // Score (first null: stop at any match) or FindRule.
  int Decide(uint32_t mask, const char* text, size_t length, size_t* first) const;
  // Fills whole_texts_, pair_filters_ and plain_ from the holder's rules.
  void IndexShortTexts();
  // The first whole-text rule of `mask` that the ASCII `text` (not empty) is,
  // as Decide answers.
  int DecideWholeText(uint32_t mask, const char* text, size_t length,
                      size_t* first) const;

  const RulesHolder& holder_;
  std::vector<uint8_t> modes_;      // one Mode per rule of the holder
  std::vector<uint32_t> fallback_;  // rules tried one by one, in list order
  // Rules in the database that may miss a match in non-ASCII text: tried one
  // by one on such text when the database found nothing.
  std::vector<uint32_t> not_bytewise_;
  hs_database* db_ = nullptr;  // null when no rule is in the database
  // The script-text rules of db_ alone; null when none of them is in db_ or
  // they could not be compiled apart.
  hs_database* script_db_ = nullptr;
  // What a script block's text is scanned with: script_db_, else db_ when
  // script-text rules are in it, else nothing.
  const hs_database* script_scan_db_ = nullptr;
  // The literals of the whole-text rules, case folded, each with its rules in
  // list order.
  struct WholeTextRule {
    uint32_t rule;
    bool caseless;
    std::string literal;  // as written, for a rule that keeps case
  };
  // Looked up by a view of the folded text, without making a string of it.
  struct ViewHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>()(text);
    }
  };
  std::unordered_map<std::string, std::vector<WholeTextRule>, ViewHash, std::equal_to<>>
      whole_texts_;
  size_t longest_whole_text_ = 0;  // bytes of the longest key in whole_texts_
  // Per type bit: the byte pairs (case folded, first byte * 256 + second)
  // that the literal runs of its other rules begin with; null when a rule of
  // that type is not looked for by a literal run, or the set is too large to
  // turn many texts away.
  // A pair that only runs of four or more bytes begin with is not enough:
  // the four bytes at that place must be a start of such a run too (hashed
  // into `quads`, so a start that is not one may still pass, never the
  // reverse). A pair some shorter run begins with is marked in `short_pairs`
  // and is enough on its own.
  struct PairFilter {
    std::bitset<65536> pairs;
    std::bitset<65536> short_pairs;  // pairs a run of two or three bytes begins with
    std::bitset<65536> quads;        // QuadSlot of the first four bytes of longer runs
    std::array<bool, 256> starts{};  // first bytes of the pairs, in both cases
  };
  std::array<std::unique_ptr<PairFilter>, 24> pair_filters_;
  // Per rule: 1 when the rule is one plain literal that the database looks
  // for whole (no wildcard, no anchor): on ASCII text, found means matched,
  // with no PCRE2 match to confirm it.
  std::vector<uint8_t> plain_;
  uint64_t serial_;  // tells thread scratch spaces which index they fit
  // The score of the empty text, by mask: the same for every page, and a
  // rule-by-rule scan of the whole list to work out, so it is worked out once.
  mutable std::mutex empty_mu_;
  mutable std::map<uint32_t, int> empty_scores_;  // guarded by empty_mu_
};

}  // namespace cvie

#include "ie/blocked_pages.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <utility>

#include "platform/local_time.h"
#include "platform/text.h"

namespace cvie {

namespace {

const char* const kKindNames[kRecordedKindCount] = {
    "link",       "image",   "background", "flash",        "script",     "frame",
    "stylesheet", "marquee", "div",        "script-block", "secure-site"};

// Fixed cost of a page beside its strings and elements.
constexpr size_t kPageOverhead = sizeof(RecordedPage);

// The local calendar day of `when`, as one number.
int64_t LocalDay(int64_t when) {
  time_t t = static_cast<time_t>(when);
  struct tm parts;
  if (!platform::LocalTime(t, &parts)) return when / 86400;
  return (parts.tm_year + 1900) * 10000LL + (parts.tm_mon + 1) * 100 + parts.tm_mday;
}

// Length of the UTF-8 sequence at `p` (of `left` bytes), 0 when not valid.
size_t Utf8Sequence(const unsigned char* p, size_t left) {
  unsigned char c = p[0];
  size_t n;
  uint32_t min;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (left < n) return 0;
  uint32_t code = c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    code = (code << 6) | (p[i] & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return n;
}

void AppendPageJson(const RecordedPage& page, std::string* out) {
  *out += "{\"serial\":" + std::to_string(page.serial);
  *out += ",\"address\":" + JsonString(page.address);
  *out += ",\"time\":" + std::to_string(page.time);
  *out += ",\"checked\":" + std::to_string(page.checked);
  *out += ",\"blocked\":" + std::to_string(page.blocked);
  *out += ",\"elements_cut\":";
  *out += page.elements_cut ? "true" : "false";
  *out += ",\"elements\":[";
  for (size_t i = 0; i < page.elements.size(); ++i) {
    const RecordedElement& e = page.elements[i];
    if (i > 0) *out += ',';
    *out += "{\"kind\":" + JsonString(RecordedKindName(e.kind));
    *out += ",\"text\":" + JsonString(page.Text(e));
    *out += ",\"length\":" + std::to_string(e.length);
    *out += ",\"blocked\":";
    *out += e.blocked ? "true" : "false";
    *out += ",\"rule\":" + JsonString(page.Rule(e));
    *out += ",\"exception\":" + JsonString(page.Exception(e)) + "}";
  }
  *out += "]}";
}

}  // namespace

void RecordTunnelBlock(BlockedPages& pages, const std::string& host_port,
                       const std::string& rule, int64_t now) {
  if (!pages.enabled()) return;
  RecordedPage page;
  page.address = "https://" + ShortenText(host_port, kRecordedCharacters) + "/";
  page.time = now;
  page.checked = 1;
  page.blocked = 1;
  page.AddElement(
      kSecureSiteKind,
      std::string_view(host_port).substr(0,
                                         ShortenedSize(host_port, kRecordedCharacters)),
      host_port.size(), true,
      std::string_view(rule).substr(0, ShortenedSize(rule, kRecordedCharacters)), "");
  pages.Add(std::move(page));
}

const char* RecordedKindName(int kind) {
  return kind >= 0 && kind < kRecordedKindCount ? kKindNames[kind] : "?";
}

size_t ShortenedSize(std::string_view text, size_t characters) {
  // Every character takes a byte at least: a text of no more bytes is kept
  // whole without counting.
  if (text.size() <= characters) return text.size();
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++count > characters) {
      return i;
    }
  }
  return text.size();
}

std::string ShortenText(std::string_view text, size_t characters) {
  return std::string(text.substr(0, ShortenedSize(text, characters)));
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t left = text.size();
  while (left > 0) {
    size_t n = Utf8Sequence(p, left);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++p, --left;
      continue;
    }
    if (n > 1) {
      out.append(reinterpret_cast<const char*>(p), n);
    } else {
      unsigned char c = *p;
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x7F) {
        char escaped[8];
        snprintf(escaped, sizeof escaped, "\\u%04x", c);
        out += escaped;
      } else {
        out += static_cast<char>(c);
      }
    }
    p += n, left -= n;
  }
  out += '"';
  return out;
}

bool RecordedPage::AddElement(int kind, std::string_view text, size_t length,
                              bool blocked, std::string_view rule,
                              std::string_view exception) {
  if (text.size() + rule.size() + exception.size() > UINT32_MAX - strings.size()) {
    return false;
  }
  RecordedElement e;
  e.kind = kind;
  e.blocked = blocked;
  e.length = length;
  // Each string is placed at the end, or where the previous element has the
  // same; so the last element's strings all lie from its text on.
  auto place = [this](std::string_view part, std::string_view previous,
                      uint32_t previous_at, uint32_t* at, uint32_t* size) {
    *size = static_cast<uint32_t>(part.size());
    if (!part.empty() && part == previous) {
      *at = previous_at;
      return;
    }
    *at = static_cast<uint32_t>(strings.size());
    strings.append(part);
  };
  const RecordedElement none;
  const RecordedElement& last = elements.empty() ? none : elements.back();
  place(text, {}, 0, &e.text_at, &e.text_size);
  place(rule, Rule(last), last.rule_at, &e.rule_at, &e.rule_size);
  place(exception, Exception(last), last.exception_at, &e.exception_at,
        &e.exception_size);
  elements.push_back(e);
  return true;
}

void RecordedPage::RemoveLastElement() {
  if (elements.empty()) return;
  strings.resize(elements.back().text_at);
  elements.pop_back();
}

size_t RecordedPage::Bytes() const {
  return kPageOverhead + address.size() + strings.size() +
         elements.size() * sizeof(RecordedElement);
}

BlockedPages::BlockedPages(size_t max_pages, size_t max_bytes)
    : max_pages_(std::max<size_t>(max_pages, 1)), max_bytes_(max_bytes) {}

BlockedPages& BlockedPages::Instance() {
  static BlockedPages* const pages = new BlockedPages();  // never destroyed
  return *pages;
}

void BlockedPages::set_enabled(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  enabled_ = on;
}

bool BlockedPages::enabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return enabled_;
}

void BlockedPages::Add(RecordedPage page) {
  // A page alone may take at most its share: its elements beyond it go.
  while (!page.elements.empty() && page.Bytes() > max_page_bytes()) {
    page.RemoveLastElement();
    page.elements_cut = true;
  }
  const size_t page_bytes = page.Bytes();
  const int64_t day = LocalDay(page.time);
  // The pages dropped here are freed after the lock is let go.
  std::vector<RecordedPage> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  if (day != today_) {
    today_ = day;
    counts_.today.fill(0);
    counts_.total_today = 0;
  }
  for (const RecordedElement& e : page.elements) {
    if (!e.blocked || e.kind < 0 || e.kind >= kRecordedKindCount) continue;
    ++counts_.since_start[e.kind];
    ++counts_.today[e.kind];
  }
  // Blocked elements a cut page could not keep still count, as their kind
  // is no longer known only in the totals.
  counts_.total_since_start += page.blocked;
  counts_.total_today += page.blocked;
  ++counts_.pages;
  page.serial = next_serial_++;
  bytes_ += page_bytes;
  pages_.push_back(std::move(page));
  while (pages_.size() > max_pages_ || (bytes_ > max_bytes_ && pages_.size() > 1)) {
    bytes_ -= pages_.front().Bytes();
    dropped.push_back(std::move(pages_.front()));
    pages_.pop_front();
  }
}

std::vector<RecordedPage> BlockedPages::Recent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<RecordedPage>(pages_.rbegin(), pages_.rend());
}

bool BlockedPages::Find(uint64_t serial, RecordedPage* page) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const RecordedPage& p : pages_) {
    if (p.serial == serial) {
      *page = p;
      return true;
    }
  }
  return false;
}

BlockedCounts BlockedPages::Counts(int64_t now) const {
  std::lock_guard<std::mutex> lock(mutex_);
  BlockedCounts counts = counts_;
  if (LocalDay(now) != today_) {
    counts.today.fill(0);
    counts.total_today = 0;
  }
  return counts;
}

size_t BlockedPages::bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

std::string BlockedPages::ExportJson() const {
  std::vector<RecordedPage> pages = Recent();
  std::string out = "{\"pages\":[";
  for (size_t i = 0; i < pages.size(); ++i) {
    if (i > 0) out += ',';
    AppendPageJson(pages[i], &out);
  }
  out += "]}\n";
  return out;
}

namespace {
// Whether this thread's fetch is for something other than a document.
thread_local bool t_subresource_fetch = false;
}  // namespace

ScopedSubresourceFetch::ScopedSubresourceFetch(bool subresource) {
  t_subresource_fetch = subresource;
}

ScopedSubresourceFetch::~ScopedSubresourceFetch() { t_subresource_fetch = false; }

RecordingChecker::RecordingChecker(AnyHtmlEditorRuleChecker* inner, std::string address,
                                   BlockedPages* sink)
    : inner_(inner), sink_(sink) {
  page_.address = std::move(address);
  page_.document = !t_subresource_fetch;
}

RecordingChecker::~RecordingChecker() { Finish(); }

// The editor asks through CheckElement and CheckScript, each time with the
// one verdict the checker keeps, so naming rules reuses its strings' room.
// Once the page keeps no more elements it only counts, and the plain check
// spares naming the rule.
bool RecordingChecker::CheckElement(int kind, const char* text, int encoding) {
  CheckVerdict& verdict = verdict_;
  bool blocked;
  if (Full()) {
    verdict.Clear();
    blocked = verdict.blocked = inner_->CheckElement(kind, text, encoding);
  } else {
    blocked = inner_->ExplainElementCheck(kind, text, encoding, &verdict);
  }
  Note(kind, text, verdict);
  return blocked;
}

bool RecordingChecker::CheckScript(const char* text, int encoding) {
  CheckVerdict& verdict = verdict_;
  bool blocked;
  if (Full()) {
    verdict.Clear();
    blocked = verdict.blocked = inner_->CheckScript(text, encoding);
  } else {
    blocked = inner_->ExplainScriptCheck(text, encoding, &verdict);
  }
  Note(kScriptBlockKind, text, verdict);
  return blocked;
}

bool RecordingChecker::ExplainElementCheck(int kind, const char* text, int encoding,
                                           CheckVerdict* verdict) {
  bool blocked = inner_->ExplainElementCheck(kind, text, encoding, verdict);
  Note(kind, text, *verdict);
  return blocked;
}

bool RecordingChecker::ExplainScriptCheck(const char* text, int encoding,
                                          CheckVerdict* verdict) {
  bool blocked = inner_->ExplainScriptCheck(text, encoding, verdict);
  Note(kScriptBlockKind, text, *verdict);
  return blocked;
}

void RecordingChecker::Note(int kind, const char* text, const CheckVerdict& verdict) {
  ++page_.checked;
  if (verdict.blocked) ++page_.blocked;
  if (!verdict.blocked && verdict.exception.empty()) return;
  if (Full()) return;
  // Only the kept characters are copied (a script block may be long).
  const std::string_view whole = text != nullptr ? text : "";
  const bool added =
      page_.AddElement(kind, whole.substr(0, ShortenedSize(whole, kRecordedCharacters)),
                       whole.size(), verdict.blocked, verdict.rule, verdict.exception);
  // Stop keeping elements once the page alone would fill the record.
  if (!added || page_.Bytes() > sink_->max_page_bytes()) {
    if (added) page_.RemoveLastElement();
    page_.elements_cut = true;
  }
}

void RecordingChecker::Finish() {
  if (sink_ == nullptr) return;
  page_.time = static_cast<int64_t>(::time(nullptr));
  sink_->Add(std::move(page_));
  sink_ = nullptr;
}

AnyHtmlEditorRuleChecker* RecordPage(AnyHtmlEditorRuleChecker* checker,
                                     const std::wstring& address,
                                     std::unique_ptr<RecordingChecker>* recording) {
  BlockedPages& pages = BlockedPages::Instance();
  if (checker == nullptr || !pages.enabled()) return checker;
  *recording =
      std::make_unique<RecordingChecker>(checker, platform::ToNarrow(address), &pages);
  return recording->get();
}

}  // namespace cvie

/*
 * Keeps each ticket's changes as one contiguous run in changes_, which an entry gives by its first
 * index and count. Setting changes appends a run and an entry; a look-up first sorts the entries
 * by name if appending left them unsorted. Erasing only sets a count to zero, so the old run stays
 * in changes_ with nothing pointing to it.
 */
#include "ticket_changes.h"

#include <algorithm>
#include <functional>

std::string_view ticket_changes::text_at(std::uint32_t at, std::uint32_t length) const {
  return std::string_view(text_).substr(at, length);
}

std::uint32_t ticket_changes::keep_text(std::string_view text) {
  auto at = static_cast<std::uint32_t>(text_.size());
  text_ += text;
  return at;
}

// A slot remembers only the last message hashed to it, so after a clash an earlier message is
// stored a second time when it returns. The bytes are compared too, as different messages can
// share a slot.
std::uint32_t ticket_changes::keep_message(std::string_view message) {
  constexpr std::size_t slots = 1024;
  if (kept_messages_.empty()) kept_messages_.resize(slots);
  kept_message& slot = kept_messages_[std::hash<std::string_view>{}(message) % slots];
  if (slot.length == message.size() && text_at(slot.at, slot.length) == message) return slot.at;
  slot = {keep_text(message), static_cast<std::uint32_t>(message.size())};
  return slot.at;
}

void ticket_changes::keep_change(const prepare_change& made) {
  // With no match the index equals codes_.size(), the very place push_back then fills.
  auto code = static_cast<std::uint32_t>(std::find(codes_.begin(), codes_.end(), made.code) -
                                         codes_.begin());
  if (code == codes_.size()) codes_.push_back(made.code);
  changes_.push_back({keep_message(made.message), static_cast<std::uint32_t>(made.message.size()),
                      made.line, code});
}

// The entry set last for name; nullptr when none.
ticket_changes::entry* ticket_changes::entry_of(std::string_view name) const {
  if (!sorted_) {
    std::stable_sort(entries_.begin(), entries_.end(), [this](const entry& a, const entry& b) {
      return names_.at(a.name) < names_.at(b.name);
    });
    sorted_ = true;
  }
  // With entries a, b, b, the search for b stops past the second b; the stable sort kept the order
  // of setting, so the entry before that point is the latest.
  auto after = std::upper_bound(
      entries_.begin(), entries_.end(), name,
      [this](std::string_view wanted, const entry& a) { return wanted < names_.at(a.name); });
  if (after == entries_.begin()) return nullptr;
  entry& last = *(after - 1);
  return names_.at(last.name) == name ? &last : nullptr;
}

// A new entry each time, so that setting the changes of every ticket in turn
// costs no look-up; a look-up takes the one set last.
void ticket_changes::note(std::string_view name, const std::vector<prepare_change>& changes) {
  if (changes.empty()) return;  // no entry stands for no change
  auto first = static_cast<std::uint32_t>(changes_.size());
  for (const prepare_change& made : changes) keep_change(made);
  entries_.push_back({names_.add(name), first, static_cast<std::uint32_t>(changes.size())});
  sorted_ = entries_.size() < 2;
}

void ticket_changes::add(std::string_view name, const prepare_change& made) {
  // A run cannot grow once another follows it, so the earlier changes are copied out and written
  // again at the end.
  std::vector<prepare_change> all = changes_of(name);
  all.push_back(made);
  erase(name);  // the entry set anew below stands for all of them
  note(name, all);
}

void ticket_changes::erase(std::string_view name) {
  if (entry* known = entry_of(name)) known->count = 0;
}

std::vector<prepare_change> ticket_changes::changes_of(std::string_view name) const {
  std::vector<prepare_change> found;
  const entry* known = entry_of(name);
  if (known == nullptr) return found;
  for (std::uint32_t i = known->first; i < known->first + known->count; ++i) {
    const change& made = changes_[i];
    found.push_back(
        {codes_[made.code], std::string(text_at(made.message, made.length)), made.line});
  }
  return found;
}

std::map<std::string, std::size_t> ticket_changes::count_by_code() const {
  std::map<std::string, std::size_t> counts;
  // Counts through the entries, because changes_ still holds the runs that were erased or
  // replaced.
  for (const entry& known : entries_)
    for (std::uint32_t i = known.first; i < known.first + known.count; ++i)
      ++counts[codes_[changes_[i].code]];
  return counts;
}

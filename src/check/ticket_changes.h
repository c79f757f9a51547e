// The changes a preparation made, ticket by ticket, kept compactly for the
// report over OUT (a copy holds as many tickets as the inbound): each
// ticket's name in a pool, the messages in one block of text (a message
// many tickets share kept once), the codes once each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "name_pool.h"
#include "prepare_ticket.h"

class ticket_changes {
 public:
  // Room for the changes of this many tickets, one change each, asked once,
  // so that the lists are not copied as they grow.
  void make_room(std::size_t tickets) {
    changes_.reserve(tickets);
    entries_.reserve(tickets);
  }
  // name's changes (a ticket written); each name is set once.
  void note(std::string_view name, const std::vector<prepare_change>& changes);
  // One more change of name.
  void add(std::string_view name, const prepare_change& change);
  // name is not in the copy after all.
  void erase(std::string_view name);
  // name's changes, in the order they were made; none for a name not set.
  std::vector<prepare_change> changes_of(std::string_view name) const;
  // The number of changes of every ticket, by code.
  std::map<std::string, std::size_t> count_by_code() const;

 private:
  struct change {
    std::uint32_t message;  // where in text_
    std::uint32_t length;
    std::int32_t line;
    std::uint32_t code;  // index into codes_
  };
  struct entry {
    name_pool::id name;
    std::uint32_t first;  // index into changes_
    std::uint32_t count;
  };
  std::string_view text_at(std::uint32_t at, std::uint32_t length) const;
  std::uint32_t keep_text(std::string_view text);
  std::uint32_t keep_message(std::string_view message);
  void keep_change(const prepare_change& change);
  entry* entry_of(std::string_view name) const;

  name_pool names_;
  std::string text_;
  // Where a message was kept last, by a hash of its text: the same message
  // (most tickets share a few) is kept once. A slot is overwritten on a clash.
  struct kept_message {
    std::uint32_t at = 0;
    std::uint32_t length = UINT32_MAX;
  };
  std::vector<kept_message> kept_messages_;
  std::vector<std::string> codes_;
  std::vector<change> changes_;
  mutable std::vector<entry> entries_;  // sorted by name before a look-up
  mutable bool sorted_ = true;
};

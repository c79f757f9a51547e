// The CRC workers: the archives' CRC-32s for the findings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "name_pool.h"

// CRC-32s of archives, worked out by one thread per processor once the walk
// is done. submit notes a name; finish reads each name once and returns the
// table.
class crc_table {
 public:
  static constexpr int no_directory = -1;

  // Notes archive among those to read.
  void add(std::string_view archive);
  // Notes archive as read already, its CRC-32 crc.
  void add_read(std::string_view archive, std::uint32_t crc);
  // Reads every archive noted, with threads threads: in directory, a
  // symbolic link not followed, when directory is given; else in the current
  // directory.
  void read_all(std::size_t threads, int directory = no_directory);
  // Answers for earlier's archives too, those it holds no CRC-32 of.
  void keep_earlier(crc_table earlier);
  // nullptr for an archive not noted; else its CRC-32, or nullopt for an
  // archive that could not be read.
  const std::optional<std::uint32_t>* crc_of(std::string_view archive) const;

 private:
  name_pool names_;
  std::vector<name_pool::id> noted_;                // in the order noted; by name once read
  std::vector<std::optional<std::uint32_t>> crcs_;  // by the place of the name in noted_
  std::vector<std::pair<name_pool::id, std::uint32_t>> given_;  // noted as read
  std::unique_ptr<crc_table> earlier_;
};
void start_crc_workers();
// Once the workers are started: reads the archives noted in archives, files
// of directory, in the background until finish_crc_workers or
// join_crc_reading_ahead, so that the walk's archives among them are not
// read again.
void read_crcs_ahead(int directory, crc_table archives);
// Waits for the reading ahead; the walk's calls of the host must not meet it.
void join_crc_reading_ahead();
void submit_crc(const std::string& archive);
crc_table finish_crc_workers();

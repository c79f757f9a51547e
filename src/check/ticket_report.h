// What the report knows of one ticket: its listing lines and its findings,
// and, while it is walked, what its findings are made from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One explanation. code is stable for scripts; message is a plain sentence;
// line is the ticket line it is about (0: none), other_line a second one.
struct finding {
  std::string code;
  std::string message;
  int line = 0;
  int other_line = 0;
  std::string reason;  // a finer code for no-file-line and desc-not-next
};

struct ticket_report {
  std::string name;          // as the directory search reported it
  bool opened = false;       // the ticket's open reported "00"
  int records = 0;           // records read through read_record
  bool has_entry = false;    // a File line was found
  int file_line = 0;         // its record number
  std::string file_record;   // the File record, 80 bytes
  std::string desc_record;   // the record after the File line, 80 bytes
  bool desc_listed = false;  // that record is a Desc line
  int desc_dropped = 0;      // characters of a long Desc text not written
  std::string lookup_name;   // what the archive lookup searched for
  bool archive_found = false;
  std::string archive_name;  // the entry the lookup found
  std::uint64_t archive_size = 0;
  std::vector<std::string> lines;  // predicted listing lines, 79 bytes each
  std::vector<finding> findings;
  // The ticket's bytes as the text-file service loaded them, when one load
  // held the whole file; otherwise the findings read the file once more.
  // Dropped, with the records, once the ticket's own findings are made.
  bool bytes_captured = false;
  std::string bytes;
  bool diagnosed = false;  // its own findings are made; the CRC ones wait for the CRCs
  // The Crc lines to check once the CRCs are known: the line, the value it
  // gives, and where among the findings a mismatch goes.
  struct crc_check {
    int line;
    std::uint64_t stated;
    std::size_t at;
  };
  std::vector<crc_check> crc_checks;
};

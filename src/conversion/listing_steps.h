// The per-ticket steps of the listing conversion, in the order the driver
// runs them. Each works on the items of run_data.
#pragma once

#include <cstdint>

// Ticket scan.
void open_ticket();
bool find_file_line();   // false: no File line; the ticket is closed, the message shown
bool read_desc_line();   // true when the line after the File line is a Desc line

// Archive lookup: name, size and date columns of a new listing line.
void fill_archive_columns();

// Entry layout.
void set_default_description();
void compose_description();

// Listing output: write, echo, count and pause.
void emit_listing_line();

// Marks the conversion statement that calls a service, for the location line
// of a fatal report.
void at_statement(std::uint16_t statement);

#pragma once

// The Collector's reading of the health, statistics and on-demand event records, written from the record
// layouts alone (on top of the field readers of EventStream.h, sharing no code with the agent's providers).
// Each record's fields become one line of "name=value" items that a test compares as a whole:
//   texts      ccsid:'bytes' (ccsid:null for a null text)
//   lists      [item,item,...]
// A record whose fields run short or leave bytes over throws WireError.

#include <string>

#include "support/EventStream.h"

namespace testsupport {

// Fields of a record of type 29, 51, 55, 61, 62, 68, 69, 71, 76, 79, 80, 82, 83, 84, 87 or 94 (any other
// type throws WireError). The database statement aggregate (82) does not carry its list lengths: the
// Collector knows them from elsewhere and passes them here.
std::string describeEventFields(const EventRecord& record, int statementTimes = 0, int statementResults = 0);

// The text item as describeEventFields writes it: ccsid:'bytes' or ccsid:null.
std::string describeText(const WireText& text);

}  // namespace testsupport

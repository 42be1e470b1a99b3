// What travels beside a transactional intake payload: for every
// transaction whose data or completion the payload carries, the action the
// batcher committed for it with the transaction manager. The forwarder
// acknowledges exactly these actions once the payload is delivered, and
// rejects them when it is not.
//
//   transactional::TransactionActionMap m;
//   m["tx1"] = {.ActionID = "9b0c...", .CompletedTransaction = true};
//   util::Sprintf("%v", m);   // "map[tx1:{9b0c... true}]"
#pragma once

#include <map>
#include <string>

namespace kelvane::collector::transactional {

struct PayloadTransaction {
  // The action committed for this payload: a random version 4 UUID.
  std::string ActionID;
  // The payload carries the transaction's completion: delivering it also
  // completes the transaction.
  bool CompletedTransaction = false;

  // "{<action ID> <true|false>}"
  std::string String() const { return "{" + ActionID + (CompletedTransaction ? " true}" : " false}"); }
  friend bool operator==(const PayloadTransaction&, const PayloadTransaction&) = default;
};

// Transaction ID -> its action in one payload.
using TransactionActionMap = std::map<std::string, PayloadTransaction>;

}  // namespace kelvane::collector::transactional

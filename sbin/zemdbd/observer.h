// observer.h: what the database tells the parts that follow it (the index,
// the watchers) of each change it makes and each fault it injects.
#ifndef ZEMDBD_OBSERVER_H
#define ZEMDBD_OBSERVER_H

#include <stddef.h>
#include <stdint.h>

#include <string>

struct ZemdbdFaultHit;
struct ZemdbdSender;

// A change the database made, told to every observer once it is on the
// tree and before its answer goes out, in the order the changes were made.
// Only what changed the tree or a process's root: a node request that finds
// its node, or a failed request, tells nothing.
struct ZemdbdChange {
  enum Kind { kNodeMade, kAttributeMade, kValueChanged, kRemoved, kRootChosen };
  Kind kind;
  const std::string &name;    // the full sysctl name, without a trailing dot
  uint8_t type;               // the attribute's type code (made, changed)
  const void *value;          // the value now held (made, changed), or null
  size_t length;
  const ZemdbdSender &sender;  // who asked for it
};

// A request a fault rule acted on (ZemdbdFaults::check), told to every
// observer before the change it delays (if it lets one happen) and before
// the answer.
struct ZemdbdFaulted {
  unsigned op;               // one ZemdbdFaultOp
  const std::string &name;   // the full name the request names
  const ZemdbdFaultHit &hit;
  const ZemdbdSender &sender;
};

class ZemdbdObserver {
 public:
  virtual ~ZemdbdObserver() = default;
  // Called for every change; must not call back into the database.
  virtual void changed(const ZemdbdChange &change) = 0;
  // Called for every injected fault; most observers need not know.
  virtual void faulted(const ZemdbdFaulted &) {}
  // Called just before a request may change the tree, and once it is done
  // (every observer told of its change, or the request failed): in between
  // the tree may be ahead of what an observer holds.
  virtual void changing() {}
  virtual void settled() {}
};

#endif  // ZEMDBD_OBSERVER_H

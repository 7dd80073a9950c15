// zemdb.cc: the exported functions: presence and value queries, root node
// selection, attribute creation, value update and removal.
#include <errno.h>
#include <string.h>
#include <syslog.h>

#include "host.h"
#include "zemdb_private.h"

#define ZEMDB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Walks the components of a key: runs of dots separate, leading and
// trailing dots are skipped, empty components do not exist.  Works on the
// caller's string without writing to it or to any hidden state, so a
// caller's own strtok in progress is left alone.
class ComponentSplitter {
 public:
  explicit ComponentSplitter(const char *key) : next_(key) {}

  // Sets *start and *len to the next component; false at the end.
  bool next(const char **start, size_t *len) {
    while (*next_ == '.') ++next_;
    if (*next_ == '\0') return false;
    *start = next_;
    while (*next_ != '\0' && *next_ != '.') ++next_;
    *len = static_cast<size_t>(next_ - *start);
    return true;
  }

 private:
  const char *next_;
};

int zemdb_count_components(const char *key) {
  ComponentSplitter splitter(key);
  const char *start;
  size_t len;
  int count = 0;
  while (splitter.next(&start, &len)) ++count;
  return count;
}

// Key verification of a creation: length (with the joining dot) and depth.  Logs and
// returns false when the key is refused; the caller holds the lock.
bool zemdb_verify_key_name(const char *key) {
  zemdb_get_root_node();
  size_t total = strlen(zemdb_root_node) + 1 + strlen(key);
  if (total > ZEMDB_MAX_NAME_LENGTH) {
    zemdb_host_syslog(
        LOG_ERR, "%s: Error: Length of the attribute(%d) is more than supported(%d)\n",
        "zemdb_verify_key_name", static_cast<int>(total), ZEMDB_MAX_NAME_LENGTH);
    return false;
  }
  int count = zemdb_count_components(key);
  if (count < ZEMDB_MIN_COMPONENTS || count > ZEMDB_MAX_COMPONENTS) {
    zemdb_host_syslog(LOG_ERR,
                      "%s: Error: un-supported number of nodes(%d)!! Supported range <%d>-<%d>\n",
                      "zemdb_verify_key_name", count, ZEMDB_MIN_COMPONENTS,
                      ZEMDB_MAX_COMPONENTS);
    return false;
  }
  return true;
}

// Sends the node request for one intermediate component.  Returns
// ZEMDB_OK, or ZEMDB_FAILURE with the lock released and everything logged.
int zemdb_add_node(const char *component, int anchor) {
  if (zemdb_support_status() == ZEMDB_UNSUPPORTED) {
    zemdb_release_lock();
    zemdb_host_syslog(LOG_ERR, "%s: Error adding node '%s'\n",
                      "zemdb_add_attribute", component);
    return ZEMDB_FAILURE;
  }
  struct zemdb_request request;
  memset(&request, 0, sizeof(request));
  zemdb_copy_string(request.name, component, sizeof(request.name));
  request.anchor = static_cast<uint8_t>(anchor);
  request.type = ZEMDB_TYPE_NODE;
  request.action = ZEMDB_ACTION_CREATE;
  if (zemdb_request_action(&request) != 0) {
    zemdb_host_syslog(LOG_ERR, "%s: Error(%d) creating Db node \"%s\"\n",
                      "zemdb_add_node", errno, component);
    zemdb_release_lock();
    zemdb_host_syslog(LOG_ERR, "%s: Error adding node '%s'\n",
                      "zemdb_add_attribute", component);
    return ZEMDB_FAILURE;
  }
  return ZEMDB_OK;
}

// Sends the attribute request for the last component; the lock is released
// on every path.
int zemdb_add_variable(const char *component, const void *value,
                       size_t length, int type) {
  if (zemdb_support_status() == ZEMDB_UNSUPPORTED) {
    zemdb_release_lock();
    zemdb_host_syslog(LOG_ERR, "%s: Error adding attribute '%s'\n",
                      "zemdb_add_attribute", component);
    return ZEMDB_FAILURE;
  }
  if (!zemdb_attribute_type_allowed(type)) {
    zemdb_host_syslog(LOG_ERR, "%s: Invalid attribute type !!\n",
                      "zemdb_add_variable");
    zemdb_release_lock();
    zemdb_host_syslog(LOG_ERR, "%s: Error adding attribute '%s'\n",
                      "zemdb_add_attribute", component);
    return ZEMDB_FAILURE;
  }
  struct zemdb_request request;
  memset(&request, 0, sizeof(request));
  zemdb_copy_string(request.name, component, sizeof(request.name));
  request.anchor = ZEMDB_ANCHOR_FIRST;
  request.type = static_cast<uint8_t>(type);
  request.action = ZEMDB_ACTION_CREATE;
  if (value != nullptr)
    memcpy(request.value, value,
           length < sizeof(request.value) ? length : sizeof(request.value));
  if (zemdb_request_action(&request) != 0) {
    zemdb_host_syslog(LOG_ERR, "%s: Error(%d) creating Db attribute %s\n",
                      "zemdb_add_variable", errno, component);
    zemdb_release_lock();
    zemdb_host_syslog(LOG_ERR, "%s: Error adding attribute '%s'\n",
                      "zemdb_add_attribute", component);
    return ZEMDB_FAILURE;
  }
  zemdb_release_lock();
  return ZEMDB_OK;
}

// Registers node as this process's root with the kernel.  ZEMDB_OK, or
// ZEMDB_FAILURE with the request's failure logged (nothing is sent when the
// database turned out absent).
int zemdb_add_root_node(const char *node) {
  if (zemdb_support_status() == ZEMDB_UNSUPPORTED) return ZEMDB_FAILURE;
  struct zemdb_request request;
  memset(&request, 0, sizeof(request));
  zemdb_copy_string(request.name, node, sizeof(request.name));
  request.anchor = ZEMDB_ANCHOR_ROOT;
  request.type = ZEMDB_TYPE_NODE;
  request.action = ZEMDB_ACTION_CREATE;
  int result = zemdb_request_action(&request);
  if (result != 0) {
    zemdb_host_syslog(LOG_ERR, "%s: Error(%d/%d) creating Db node \"%s\"\n",
                      "zemdb_add_root_node", result, errno, node);
    return ZEMDB_FAILURE;
  }
  return ZEMDB_OK;
}

// The kernel keeps the registered root per process, while the cached name
// passes to a child across fork: a child that creates under the cached
// root registers it for itself first, or its nodes would go under the
// kernel's default root.  Called with the lock held; releases it on failure.
int zemdb_register_inherited_root(void) {
  pid_t pid = zemdb_host_getpid();
  if (zemdb_root_pid == 0 || zemdb_root_pid == pid) return ZEMDB_OK;
  if (zemdb_add_root_node(zemdb_root_node) != ZEMDB_OK) {
    zemdb_release_lock();
    zemdb_host_syslog(LOG_ERR, "%s: Error adding rootnode\n",
                      "zemdb_add_attribute");
    return ZEMDB_FAILURE;
  }
  zemdb_root_pid = pid;
  return ZEMDB_OK;
}

}  // namespace

int zemdb_presence(const char *key) {
  if (zemdb_support_status() == ZEMDB_UNSUPPORTED) return 0;
  if (key == nullptr) {
    zemdb_host_syslog(LOG_ERR,
                      "ZEMDb: Invalid Key name to check the presence\n");
    return 1;
  }
  char full[ZEMDB_NAME_MAX];
  if (!zemdb_compose_name(full, key)) return 0;
  char scratch[ZEMDB_VALUE_MAX];
  size_t len = sizeof(scratch);
  if (zemdb_host_sysctl(full, scratch, &len, nullptr, 0) == 0) return 1;
  return errno == ENOENT ? 0 : 1;
}

ZEMDB_EXPORT int zemdb_check_presence(const char *key) {
  return zemdb_presence(key);
}

ZEMDB_EXPORT int zemdb_get_value(const char *key, void *buffer, size_t size) {
  if (zemdb_support_status() == ZEMDB_UNSUPPORTED) return ZEMDB_UNSUPPORTED;
  if (key == nullptr) {
    zemdb_host_syslog(LOG_ERR, "%s: Invalid key name: Cannot get value!\n",
                      "zemdb_get_value");
    return ZEMDB_FAILURE;
  }
  if (buffer == nullptr) {
    zemdb_host_syslog(LOG_ERR, "%s: Invalid key(%s) buffer: Cannot get value!\n",
                      "zemdb_get_value", key);
    return ZEMDB_FAILURE;
  }
  char full[ZEMDB_NAME_MAX];
  if (!zemdb_compose_name(full, key)) return ZEMDB_NOT_FOUND;
  size_t len = size;
  if (zemdb_host_sysctl(full, buffer, &len, nullptr, 0) == 0) return ZEMDB_OK;
  return errno == ENOENT ? ZEMDB_NOT_FOUND : ZEMDB_FAILURE;
}

ZEMDB_EXPORT int zemdb_set_rootnode(const char *node) {
  if (zemdb_support_status() == ZEMDB_UNSUPPORTED) return ZEMDB_UNSUPPORTED;
  if (node == nullptr) {
    zemdb_host_syslog(LOG_ERR, "%s: Invalid rootnode passed!!\n",
                      "zemdb_set_rootnode");
    return ZEMDB_FAILURE;
  }
  // Registering or caching a cut name would choose another node.
  if (strlen(node) > ZEMDB_MAX_NAME_LENGTH) {
    zemdb_host_syslog(LOG_ERR,
                      "%s: Error: Root node name is longer than supported(%d)\n",
                      "zemdb_set_rootnode", ZEMDB_MAX_NAME_LENGTH);
    return ZEMDB_FAILURE;
  }
  char scratch[ZEMDB_VALUE_MAX];
  size_t len = sizeof(scratch);
  if (zemdb_host_sysctl(node, scratch, &len, nullptr, 0) != 0 &&
      errno == ENOENT) {
    zemdb_host_syslog(LOG_ERR,
                      "%s: Error: Root node \"%s\" is not present..\n"
                      "Dynamic creation of rootnode is not supported!!\n",
                      "zemdb_set_rootnode", node);
    return ZEMDB_FAILURE;
  }

  if (zemdb_add_root_node(node) != ZEMDB_OK) {
    zemdb_host_syslog(LOG_ERR, "%s: Error adding rootnode\n",
                      "zemdb_set_rootnode");
    return ZEMDB_FAILURE;
  }
  zemdb_copy_string(zemdb_root_node, node, sizeof(zemdb_root_node));
  zemdb_root_pid = zemdb_host_getpid();
  return ZEMDB_OK;
}

ZEMDB_EXPORT int zemdb_add_attribute(const char *key, const void *value,
                                     size_t length, int type) {
  if (zemdb_support_status() == ZEMDB_UNSUPPORTED) return ZEMDB_UNSUPPORTED;
  if (key == nullptr) {
    zemdb_host_syslog(LOG_ERR, "%s: Invalid key name: Cannot add attribute!\n",
                      "zemdb_add_attribute");
    return ZEMDB_FAILURE;
  }
  if (value == nullptr)
    zemdb_host_syslog(LOG_DEBUG,
                      "ZEMDB: Attribute will be created, but no specific value will be set\n");

  if (zemdb_acquire_lock() != 0) return ZEMDB_FAILURE;
  if (zemdb_presence(key)) {
    zemdb_release_lock();
    zemdb_host_syslog(LOG_INFO, "%s: Key '%s' is already present\n",
                      "zemdb_add_attribute", key);
    return ZEMDB_EXISTS;
  }
  if (!zemdb_verify_key_name(key)) {
    zemdb_release_lock();
    return ZEMDB_FAILURE;
  }

  if (zemdb_register_inherited_root() != ZEMDB_OK) return ZEMDB_FAILURE;

  // The key passed verification, so every component fits a name field.
  ComponentSplitter splitter(key);
  const char *start;
  size_t len;
  char component[ZEMDB_NAME_MAX];
  int anchor = ZEMDB_ANCHOR_FIRST;
  bool more = splitter.next(&start, &len);
  while (more) {
    memcpy(component, start, len);
    component[len] = '\0';
    more = splitter.next(&start, &len);
    if (!more) break;
    if (zemdb_add_node(component, anchor) != ZEMDB_OK) return ZEMDB_FAILURE;
    anchor = ZEMDB_ANCHOR_NEXT;
  }
  return zemdb_add_variable(component, value, length, type);
}

ZEMDB_EXPORT int zemdb_set_value(const char *key, const void *value,
                                 size_t length) {
  if (zemdb_support_status() == ZEMDB_UNSUPPORTED) return ZEMDB_UNSUPPORTED;
  if (key == nullptr) {
    zemdb_host_syslog(LOG_ERR, "%s: Invalid key name: Cannot set value!\n",
                      "zemdb_set_value");
    return ZEMDB_FAILURE;
  }
  if (value == nullptr) {
    zemdb_host_syslog(LOG_ERR, "%s: Invalid key(%s) buffer: Cannot set value!\n",
                      "zemdb_set_value", key);
    return ZEMDB_FAILURE;
  }
  char full[ZEMDB_NAME_MAX];
  if (!zemdb_compose_name(full, key)) return ZEMDB_FAILURE;
  if (zemdb_acquire_lock() != 0) return ZEMDB_FAILURE;
  int rc = zemdb_host_sysctl(full, nullptr, nullptr, value, length);
  zemdb_release_lock();
  return rc == 0 ? ZEMDB_OK : ZEMDB_FAILURE;
}

ZEMDB_EXPORT int zemdb_delete_attribute(const char *key) {
  if (zemdb_support_status() == ZEMDB_UNSUPPORTED) return ZEMDB_UNSUPPORTED;
  if (key == nullptr) {
    zemdb_host_syslog(LOG_ERR, "%s: Invalid attribute name to remove from Db\n",
                      "zemdb_delete_attribute");
    return ZEMDB_FAILURE;
  }
  if (zemdb_acquire_lock() != 0) return ZEMDB_FAILURE;
  if (!zemdb_presence(key)) {
    zemdb_release_lock();
    zemdb_host_syslog(LOG_INFO, "%s: Key '%s' is not present, cannot delete\n",
                      "zemdb_delete_attribute", key);
    return ZEMDB_FAILURE;
  }
  struct zemdb_request request;
  memset(&request, 0, sizeof(request));
  request.action = ZEMDB_ACTION_REMOVE;
  // The presence test composed this name already, so it fits.
  (void)zemdb_compose_name(request.name, key);
  if (zemdb_request_action(&request) != 0) {
    zemdb_release_lock();
    zemdb_host_syslog(LOG_ERR, "ZEMDb Error: Cannot remove attribute from Db\n");
    return ZEMDB_FAILURE;
  }
  zemdb_release_lock();
  return ZEMDB_OK;
}

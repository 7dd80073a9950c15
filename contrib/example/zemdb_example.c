/* zemdb_example.c: create an attribute with its chain of nodes, read it,
 * change it and remove it again; the example of the README. */
#include <stdio.h>
#include <string.h>

#include <zemdb.h>

/* Prints key's value as a string.  An attribute made at creation holds the
 * whole 256-byte value area, so the buffer takes 256 bytes and one more
 * for the terminator, which the library does not add. */
static int show(const char *key)
{
    char value[ZEMDB_VALUE_MAX + 1];
    int rc;

    memset(value, 0, sizeof value);
    rc = zemdb_get_value(key, value, ZEMDB_VALUE_MAX);
    if (rc != ZEMDB_OK) {
        fprintf(stderr, "get %s: status %d\n", key, rc);
        return rc;
    }
    printf("%s = %s\n", key, value);
    return ZEMDB_OK;
}

int main(void)
{
    const char *key = "example.net.eth0.mtu";
    int rc;

    /* Creates the nodes example, net and eth0, then the attribute mtu. */
    rc = zemdb_add_attribute(key, "1500", strlen("1500"), 0);
    if (rc != ZEMDB_OK) {
        fprintf(stderr, "add %s: status %d\n", key, rc);
        return 1;
    }
    if (show(key) != ZEMDB_OK)
        return 1;

    rc = zemdb_set_value(key, "9000", strlen("9000"));
    if (rc != ZEMDB_OK || show(key) != ZEMDB_OK) {
        fprintf(stderr, "set %s: status %d\n", key, rc);
        return 1;
    }

    rc = zemdb_delete_attribute(key);
    if (rc != ZEMDB_OK || zemdb_check_presence(key) != 0) {
        fprintf(stderr, "delete %s: status %d\n", key, rc);
        return 1;
    }
    printf("%s removed; FRU kinds: %s, %s\n", key, fru_zemdb_names[0],
           fru_zemdb_names[1]);
    return 0;
}

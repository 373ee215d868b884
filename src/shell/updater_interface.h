/* The interface between the program and its update framework: a shared library that the program
 * loads at run time from its installation and never links against. The framework calls the
 * delegate on the thread that runs the program's main loop, and only while it is started. */
#ifndef NODE_SHELL_UPDATER_INTERFACE_H
#define NODE_SHELL_UPDATER_INTERFACE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Work the framework hands to the delegate: `invoke` runs it (at most once); `release` gives it
 * back and must be called exactly once, after `invoke` or instead of it. */
typedef struct NodeUpdaterBlock {
  void* context;
  void (*invoke)(void* context);
  void (*release)(void* context);
} NodeUpdaterBlock;

/* The kind of update check that a cycle ran. */
enum {
  NODE_UPDATE_CHECK_UPDATES = 0,
  NODE_UPDATE_CHECK_UPDATES_IN_BACKGROUND = 1,
  NODE_UPDATE_CHECK_UPDATE_INFORMATION = 2
};

/* The program's side of the updater. Every block passed in belongs to the delegate from then on. */
typedef struct NodeUpdaterDelegate {
  void* context;
  /* An update is ready that would be installed when the program quits; `install_now` installs it at
   * once and relaunches. Nonzero: the delegate has taken charge of the installation. */
  int (*will_install_on_quit)(void* context, NodeUpdaterBlock install_now);
  /* The framework is about to relaunch the program to finish an update; `relaunch` carries on.
   * Nonzero postpones the relaunch until the delegate invokes the block; zero lets it go ahead. */
  int (*should_postpone_relaunch)(void* context, NodeUpdaterBlock relaunch);
  /* An update cycle has ended, whatever its outcome; `error` is its description or null. */
  void (*did_finish_update_cycle)(void* context, int check, const char* error);
} NodeUpdaterDelegate;

/* Exported by the framework. */

/* Creates the standard updater, without automatic start, with `public_key` (the update-signing
 * key) and `delegate` (copied; its context outlives the updater), and starts it. Returns nonzero
 * when it runs; otherwise zero with a description of the failure in `error` (NUL-terminated,
 * truncated to `error_size` bytes), the updater released. */
typedef int (*NodeUpdaterStartFn)(const char* public_key, const NodeUpdaterDelegate* delegate,
                                  char* error, size_t error_size);
/* Nonzero when a user-initiated check can begin now. */
typedef int (*NodeUpdaterCanCheckFn)(void);
/* Begins a user-initiated check for updates. */
typedef void (*NodeUpdaterCheckFn)(void);

#define NODE_UPDATER_START_SYMBOL "node_updater_start"
#define NODE_UPDATER_CAN_CHECK_SYMBOL "node_updater_can_check_for_updates"
#define NODE_UPDATER_CHECK_SYMBOL "node_updater_check_for_updates"

#ifdef __cplusplus
}
#endif

#endif

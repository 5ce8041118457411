/* Named shared memory and named events shared between processes.
 *
 * Shared memories are opened by name; their size is fixed by whoever created
 * them. Events are binary and reset themselves when a wait returns for them;
 * a wait on an event that its creator has closed reports the key as invalid.
 *
 * Keys are small numbers private to the calling process; 0 is never a valid
 * key. All functions are thread-safe.
 */
#ifndef VYX_H
#define VYX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VYX_API __attribute__((visibility("default")))

/* Flag of shmOpen: create the memory with *size bytes when it does not exist. */
#define VYX_SHM_CREATE 0x1u

/* vyxEventOpen: the event has not been created (yet). */
#define VYX_E_NOT_FOUND (-3)
/* vyxEventWait: the key is not (or no longer) a valid event. */
#define VYX_E_INVALID (-1)
/* vyxEventWait: the time ran out before the event was set. */
#define VYX_E_TIMEOUT 1

/* Size in bytes of the named shared memory, 0 when it does not exist. */
VYX_API uint64_t shmSizeGet(const char* name);
/* Opens (with VYX_SHM_CREATE: creates when missing) the named shared memory
 * and maps it. On success returns a key > 0 and stores the size in *size;
 * -1 on failure. */
VYX_API int32_t shmOpen(const char* name, uint32_t flags, uint64_t* size);
/* Address at which this process sees the memory of key, NULL for an unknown key. */
VYX_API void* shmAddrGet(int32_t key);
/* Unmaps the memory of key. 0, or -1 for an unknown key. */
VYX_API int32_t shmClose(int32_t key);
/* Removes the name of a shared memory; mappings stay valid until closed. */
VYX_API int32_t shmRemove(const char* name);

/* Creates the named event (or takes over one left behind by an ended
 * creator) and stores its key; 1 on success, 0 or less on failure. Closing a
 * created event removes it: waits on it then report VYX_E_INVALID. */
VYX_API int32_t vyxEventCreate(const char* name, uint32_t* key, uint32_t flags);
/* Opens an existing event: 0 with the key stored; VYX_E_NOT_FOUND (key left
 * untouched) while no live event of that name exists; another negative value
 * with the key set to 0 on other failures. */
VYX_API int32_t vyxEventOpen(const char* name, uint32_t* key);
/* Sets the event, waking its waiters. 0, or VYX_E_INVALID. */
VYX_API int32_t vyxEventSet(uint32_t key);
/* Waits until the event is set and resets it: 0. VYX_E_INVALID for an invalid
 * or closed event, VYX_E_TIMEOUT when timeoutMs passed (measured on the
 * monotonic clock). A negative timeoutMs waits without limit. */
VYX_API int32_t vyxEventWait(uint32_t key, int32_t timeoutMs);
/* Releases the key (and removes the event when this process created it). */
VYX_API int32_t vyxEventClose(uint32_t key);

/* Atomically stores newValue at *address when it holds expected; returns the
 * value found there. */
VYX_API uint32_t lockedCompareExchange(uint32_t newValue, uint32_t expected, volatile uint32_t* address);

#ifdef __cplusplus
}
#endif

#endif

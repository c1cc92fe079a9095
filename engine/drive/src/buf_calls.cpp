// Kernel-style buffer, cluster and eject calls of the engine: each checks its
// arguments and the drive client, then forwards to the client.
#include "drive/client_if.h"

#include "storage_scsi_log.h"

#include <cstdlib>

// Gives callers plain functions over buffers and over the shared drive client in pclient_if. Field
// accessors work directly on the buffer and need the client only to exist, while block reads,
// block writes and cluster transfers are handed to it. A buffer lives until buf_brelse frees it,
// and clientif_delete ends the client, after which the calls fall into their null checks. BAD_BP
// only logs and does not return, so a function using it must leave by itself before touching bp.
#define BAD_BP(fn, bp) \
  KEL_LOG_AS(fn, drvlog::ERR_, KEL_MOD_DRV, KEL_MARK_NOTE, "Invalid argument. bp=%p pclient_if=%p\n", \
             static_cast<void*>(bp), static_cast<void*>(pclient_if))

// Completion has no work to do here: the buffer is neither changed nor freed, so the caller still
// owns it afterwards.
void buf_biodone(buf_t bp) {
  if (bp == nullptr || pclient_if == nullptr) BAD_BP("void buf_biodone(buf_t)", bp);
}

daddr64_t buf_blkno(buf_t bp) {
  if (bp == nullptr || pclient_if == nullptr) {
    BAD_BP("daddr64_t buf_blkno(buf_t)", bp);
    // 0 is also a valid block number, so the caller can't tell a refused call from block 0 except
    // by the log.
    return 0;
  }
  return bp->blkno;
}

uint32_t buf_count(buf_t bp) {
  if (bp == nullptr || pclient_if == nullptr) {
    BAD_BP("uint32_t buf_count(buf_t)", bp);
    return 0;
  }
  return bp->count;
}

uintptr_t buf_dataptr(buf_t bp) {
  if (bp == nullptr || pclient_if == nullptr) {
    BAD_BP("uintptr_t buf_dataptr(buf_t)", bp);
    return 0;
  }
  // The address points into the buffer's own data, not a copy, and is dead once buf_brelse has
  // run.
  return reinterpret_cast<uintptr_t>(bp->data);
}

int32_t buf_flags(buf_t bp) {
  if (bp == nullptr || pclient_if == nullptr) {
    BAD_BP("int32_t buf_flags(buf_t)", bp);
    return 0;
  }
  return bp->flags;
}

void buf_setcount(buf_t bp, uint32_t count) {
  if (bp == nullptr || pclient_if == nullptr) {
    BAD_BP("void buf_setcount(buf_t, uint32_t)", bp);
    return;
  }
  // Only the number changes. The data area is not resized, so the count must stay within what was
  // allocated.
  bp->count = count;
}

void buf_seterror(buf_t bp, errno_t error) {
  if (bp == nullptr || pclient_if == nullptr) {
    BAD_BP("void buf_seterror(buf_t, errno_t)", bp);
    return;
  }
  bp->error = error;
}

void buf_setflags(buf_t bp, int32_t flags) {
  if (bp == nullptr || pclient_if == nullptr) {
    BAD_BP("void buf_setflags(buf_t, int32_t)", bp);
    return;
  }
  // Replaces the whole flag word instead of merging into it. To add a bit, combine it with
  // buf_flags first: with 0x1 set, adding 0x4 means passing 0x5, as passing 0x4 alone would drop
  // 0x1.
  bp->flags = flags;
}

vnode_t buf_vnode(buf_t bp) {
  if (bp == nullptr || pclient_if == nullptr) {
    BAD_BP("vnode_t buf_vnode(buf_t)", bp);
    return nullptr;
  }
  return static_cast<vnode_t>(bp->vnode);
}

// No mapping is created, because the data is already in ordinary memory: the caller gets the
// buffer's own pointer. On KEL_EINVAL, *io_addr is left as it was.
errno_t buf_map(buf_t bp, caddr_t* io_addr) {
  if (bp == nullptr || io_addr == nullptr || pclient_if == nullptr) {
    KEL_LOG_AS("errno_t buf_map(buf_t, caddr_t*)", drvlog::ERR_, KEL_MOD_DRV, KEL_MARK_NOTE,
               "Invalid argument. bp=%p, io_addr=%p pclient_if=%p\n", static_cast<void*>(bp),
               static_cast<void*>(io_addr), static_cast<void*>(pclient_if));
    return KEL_EINVAL;
  }
  *io_addr = reinterpret_cast<caddr_t>(bp->data);
  return 0;
}

// Nothing to undo, since buf_map only hands out a pointer. The data stays readable until
// buf_brelse.
errno_t buf_unmap(buf_t bp) {
  if (bp == nullptr || pclient_if == nullptr) {
    BAD_BP("errno_t buf_unmap(buf_t)", bp);
    return KEL_EINVAL;
  }
  return 0;
}

// Starts no transfer; a return of 0 means only that the arguments were present. Data moves through
// buf_bwrite, buf_meta_bread and the cluster calls.
errno_t buf_strategy(vnode_t devvp, void* ap) {
  if (devvp == nullptr || ap == nullptr || pclient_if == nullptr) {
    KEL_LOG_AS("errno_t buf_strategy(vnode_t, void*)", drvlog::ERR_, KEL_MOD_DRV, KEL_MARK_NOTE,
               "Invalid argument. devvp=%p, ap=%p pclient_if=%p\n", static_cast<void*>(devvp), ap,
               static_cast<void*>(pclient_if));
    return KEL_EINVAL;
  }
  return 0;
}

void buf_flushdirtyblks(vnode_t vp, int wait, int, const char* msg) {
  if (vp == nullptr || msg == nullptr || wait < 0 || pclient_if == nullptr)
    KEL_LOG_AS("void buf_flushdirtyblks(vnode_t, int, int, const char*)", drvlog::ERR_, KEL_MOD_DRV,
               KEL_MARK_NOTE, "Invalid argument. vp=%p, msg=%p, wait=%d pclient_if=%p\n", static_cast<void*>(vp),
               static_cast<const void*>(msg), wait, static_cast<void*>(pclient_if));
}

// The callout is not invoked for any buffer. A null arg is logged as invalid, even though a
// callback might not need one.
void buf_iterate(vnode_t vp, int (*callout)(buf_t, void*), int, void* arg) {
  if (vp == nullptr || callout == nullptr || arg == nullptr || pclient_if == nullptr)
    KEL_LOG_AS("void buf_iterate(vnode_t, int (*)(buf_t, void*), int, void*)", drvlog::ERR_, KEL_MOD_DRV,
               KEL_MARK_NOTE, "Invalid argument. vp=%p, callout=%p, arg=%p pclient_if=%p\n",
               static_cast<void*>(vp), reinterpret_cast<void*>(callout), arg, static_cast<void*>(pclient_if));
}

int buf_invalidateblks(vnode_t vp, int, int, int) {
  if (vp == nullptr || pclient_if == nullptr)
    KEL_LOG_AS("int buf_invalidateblks(vnode_t, int, int, int)", drvlog::ERR_, KEL_MOD_DRV, KEL_MARK_NOTE,
               "Invalid argument. vp=%p pclient_if=%p\n", static_cast<void*>(vp), static_cast<void*>(pclient_if));
  // Returned after a logged bad argument too, so the result doesn't show whether the check passed.
  return 0;
}

int cluster_push(vnode_t vp, int) {
  if (vp == nullptr || pclient_if == nullptr)
    KEL_LOG_AS("int cluster_push(vnode_t, int)", drvlog::ERR_, KEL_MOD_DRV, KEL_MARK_NOTE,
               "Invalid argument. vp=%p pclient_if=%p\n", static_cast<void*>(vp), static_cast<void*>(pclient_if));
  return 0;
}

// Ends the buffer's life, and with it any pointer from buf_dataptr or buf_map. Both the structure
// and its data must come from the malloc family. Release buffers before clientif_delete, because
// without a client this returns early and frees nothing.
void buf_brelse(buf_t bp) {
  if (bp == nullptr || pclient_if == nullptr) {
    BAD_BP("void buf_brelse(buf_t)", bp);
    return;
  }
  // Data goes first, since its pointer is stored in the structure freed next. A null data pointer
  // is fine for free.
  std::free(bp->data);
  std::free(bp);
}

buf_t buf_getblk(vnode_t vp, daddr64_t blkno, int size, int slpflag, int slptimeo, int operation) {
  if (vp == nullptr || size <= 0 || pclient_if == nullptr) {
    KEL_LOG_AS("buf_t buf_getblk(vnode_t, daddr64_t, int, int, int, int)", drvlog::ERR_, KEL_MOD_DRV,
               KEL_MARK_NOTE, "Invalid argument. vp=%p, size=%d pclient_if=%p\n", static_cast<void*>(vp), size,
               static_cast<void*>(pclient_if));
    return nullptr;
  }
  return pclient_if->buf_getblk(vp, blkno, size, slpflag, slptimeo, operation);
}

int buf_meta_bread(vnode_t vp, daddr64_t blkno, int size, kauth_cred_t cred, buf_t* bpp) {
  if (vp == nullptr || size <= 0 || bpp == nullptr || pclient_if == nullptr) {
    KEL_LOG_AS("int buf_meta_bread(vnode_t, daddr64_t, int, kauth_cred_t, buf_t*)", drvlog::ERR_, KEL_MOD_DRV,
               KEL_MARK_NOTE, "Invalid argument. vp=%p, size=%d, bpp=%p pclient_if=%p\n", static_cast<void*>(vp),
               size, static_cast<void*>(bpp), static_cast<void*>(pclient_if));
    return KEL_EINVAL;
  }
  return pclient_if->buf_meta_bread(vp, blkno, size, cred, bpp);
}

// Same client read as buf_meta_bread, but with no credential and with the extra lost argument
// passed through.
int buf_meta_bread_lost(vnode_t vp, daddr64_t blkno, int size, buf_t* bpp, bool* lost) {
  if (vp == nullptr || size <= 0 || bpp == nullptr || lost == nullptr || pclient_if == nullptr) {
    KEL_LOG_AS("int buf_meta_bread_lost(vnode_t, daddr64_t, int, buf_t*, bool*)", drvlog::ERR_, KEL_MOD_DRV,
               KEL_MARK_NOTE, "Invalid argument. vp=%p, size=%d, bpp=%p lost=%p pclient_if=%p\n",
               static_cast<void*>(vp), size, static_cast<void*>(bpp), static_cast<void*>(lost),
               static_cast<void*>(pclient_if));
    return KEL_EINVAL;
  }
  return pclient_if->buf_meta_bread(vp, blkno, size, nullptr, bpp, lost);
}

int buf_bwrite(buf_t bp) {
  if (bp == nullptr || pclient_if == nullptr) {
    BAD_BP("int buf_bwrite(buf_t)", bp);
    return KEL_EINVAL;
  }
  return pclient_if->buf_bwrite(bp);
}

int buf_bdwrite(buf_t bp) {
  if (bp == nullptr || pclient_if == nullptr) {
    BAD_BP("int buf_bdwrite(buf_t)", bp);
    return KEL_EINVAL;
  }
  // The delayed mark is set on the client, not on the buffer, so it must come before the write it
  // is meant for.
  pclient_if->set_delayed_write();
  return pclient_if->buf_bwrite(bp);
}

int cluster_read(vnode_t vp, uio_t uio, off64_kel_t filesize, int flags) {
  if (vp == nullptr || uio == nullptr || filesize < 0 || pclient_if == nullptr) {
    KEL_LOG_AS("int cluster_read(vnode_t, uio_t, off_t, int)", drvlog::ERR_, KEL_MOD_DRV, KEL_MARK_NOTE,
               "Invalid argument. vp=%p, uio=%p, filesize=%d pclient_if=%p\n", static_cast<void*>(vp),
               static_cast<void*>(uio), static_cast<int>(filesize), static_cast<void*>(pclient_if));
    // Bad arguments yield 0 here, not KEL_EINVAL as in buf_meta_bread, so only the log tells of
    // the refusal. The logged filesize is cut to int: -4294967296 would appear as 0.
    return 0;
  }
  return pclient_if->cluster_read(vp, uio, filesize, flags);
}

void cluster_read_release() {
  if (pclient_if != nullptr) pclient_if->release_read_area();
}

int cluster_write(vnode_t vp, uio_t uio, off64_kel_t oldEOF, off64_kel_t newEOF, off64_kel_t headOff,
                  off64_kel_t tailOff, int flags) {
  // oldEOF may be 0, as for a file that was empty, but newEOF must be at least 1. headOff and
  // tailOff go to the client unchecked.
  if (vp == nullptr || uio == nullptr || oldEOF < 0 || newEOF <= 0 || pclient_if == nullptr) {
    KEL_LOG_AS("int cluster_write(vnode_t, uio_t, off_t, off_t, off_t, off_t, int)", drvlog::ERR_, KEL_MOD_DRV,
               KEL_MARK_NOTE, "Invalid argument. vp=%p, uio=%p, oldEOF=%d, newEOF=%d pclient_if=%p\n",
               static_cast<void*>(vp), static_cast<void*>(uio), static_cast<int>(oldEOF), static_cast<int>(newEOF),
               static_cast<void*>(pclient_if));
    return 0;
  }
  return pclient_if->cluster_write(vp, uio, oldEOF, newEOF, headOff, tailOff, flags);
}

// The client's result is dropped, so a caller can't learn whether the eject was really blocked.
void disable_eject() {
  if (pclient_if == nullptr) {
    KEL_LOG_AS("void disable_eject()", drvlog::ERR_, KEL_MOD_DRV, KEL_MARK_NOTE, "Invalid argument. pclient_if=%p\n",
               static_cast<void*>(pclient_if));
    return;
  }
  (void)pclient_if->disable_eject();
}

void enable_eject_and_remove_media() {
  if (pclient_if == nullptr) {
    KEL_LOG_AS("void enable_eject_and_remove_media()", drvlog::ERR_, KEL_MOD_DRV, KEL_MARK_NOTE,
               "Invalid argument. pclient_if=%p\n", static_cast<void*>(pclient_if));
    return;
  }
  (void)pclient_if->enable_eject_and_remove_media();
}

bool sgconf_lock(bool lock) {
  if (pclient_if == nullptr) {
    KEL_LOG_AS("bool sgconf_lock(bool)", drvlog::ERR_, KEL_MOD_DRV, KEL_MARK_NOTE, "Invalid argument. pclient_if=%p\n",
               static_cast<void*>(pclient_if));
    return false;
  }
  pclient_if->storage()->config_lock(lock);
  // True means that a client was there to take the request; it carries no result from config_lock.
  return true;
}

bool set_cartridge_svg_flg(bool on) {
  if (pclient_if == nullptr) {
    KEL_LOG_AS("bool set_cartridge_svg_flg(bool)", drvlog::ERR_, KEL_MOD_DRV, KEL_MARK_NOTE,
               "Invalid argument. pclient_if=%p\n", static_cast<void*>(pclient_if));
    return false;
  }
  pclient_if->storage()->set_cartridge_svg_flg(on);
  return true;
}

std::uint8_t clientif_get_medium_type() {
  if (pclient_if == nullptr) return 0;
  char type = 0;
  // A failed query gives the same 0 as a missing client, so callers can't separate the two.
  if (pclient_if->storage()->get_medium_type(&type) != 0) return 0;
  // The cast keeps values above 127 intact where char is signed: a byte 0x91 held as -111 comes
  // back as 145.
  return static_cast<std::uint8_t>(type);
}

void clientif_delete() {
  if (pclient_if == nullptr) return;
  KEL_LOG_AS("void clientif_delete()", drvlog::WARN, KEL_MOD_DRV, KEL_MARK_NOTE, "delete client_if\n");
  delete pclient_if;
  // Clearing the pointer makes later calls hit their null checks and a second delete a no-op. No
  // other call may still be using the client at this point.
  pclient_if = nullptr;
}

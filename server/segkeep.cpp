/*
 * Headers of removed segments that are still attached.
 *
 * What clients see: after IPC_RMID of a segment that some process still has
 * attached, its header can still be opened by name, so that shmdt in those
 * processes lowers shm_nattch as usual (new attaches fail on the removed
 * flag). The header goes once shm_nattch has reached 0 or once no process
 * has the segment attached any more, which is also how it goes when an
 * attached process ends (a process's library end leaves shm_nattch of a
 * removed segment alone, and a killed one lowers nothing). The data mapping
 * is let go at the release as before.
 *
 * How it works: the release of held objects hands each one here first; the
 * header of a segment with attachments is kept, mapped read-only. Every
 * attachment holds its own handle of the data mapping from shmat to shmdt
 * or the end of its process, and after the release nobody else does: while
 * the data mapping can still be opened by name, some process has the
 * segment attached. The housekeeping tick looks at shm_nattch and at that.
 *
 * Locking: the list's own mutex; the release runs on the receiving thread,
 * the tick on the main thread. shm_nattch is read without the segment lock:
 * one aligned word, and a value read just before a change only delays the
 * let-go by one tick.
 */
#include "server.h"

#include <mutex>
#include <vector>

#include "frame/frame.h"
#include "base/syscall.h"

namespace {

struct kiv_srv_keptseg {
    uint32_t id;
    HANDLE mapping;
    const kiv_shmhdr *hdr; /* read-only view */
};

std::mutex kiv_srv_keptmu;
std::vector<kiv_srv_keptseg> kiv_srv_kept;

void kiv_srv_keptdrop(kiv_srv_keptseg &k)
{
    kiv_sys.UnmapViewOfFile(k.hdr);
    kiv_sys.CloseHandle(k.mapping);
}

/* Whether some process still holds the segment's data mapping. */
bool kiv_srv_attached(uint32_t id)
{
    char name[KIV_OBJNAME_MAX];
    kiv_emu_objname(KIV_OBJ_SHM, KIV_SUB_DATA, id, 0, 0, 0, name);
    HANDLE h = kiv_sys.OpenFileMappingA(FILE_MAP_READ, FALSE, name);
    if (!h)
        return GetLastError() != ERROR_FILE_NOT_FOUND;
    kiv_sys.CloseHandle(h);
    return true;
}

} // namespace

bool kiv_srv_segkeep(const kiv_objdesc &d, HANDLE mapping)
{
    if (d.type != KIV_OBJ_SHM || d.subtype != KIV_SUB_HEADER)
        return false;
    auto *hdr = static_cast<const kiv_shmhdr *>(kiv_sys.MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(kiv_shmhdr)));
    if (!hdr)
        return false;
    if (hdr->ds.shm_nattch <= 0) {
        kiv_sys.UnmapViewOfFile(hdr);
        return false;
    }
    kiv_srv_log("keeps the header of removed segment %08x: %d attachments", d.n[0], (int)hdr->ds.shm_nattch);
    std::lock_guard<std::mutex> g(kiv_srv_keptmu);
    kiv_srv_kept.push_back({d.n[0], mapping, hdr});
    return true;
}

void kiv_srv_segtick(void)
{
    std::lock_guard<std::mutex> g(kiv_srv_keptmu);
    for (size_t i = 0; i < kiv_srv_kept.size();) {
        kiv_srv_keptseg &k = kiv_srv_kept[i];
        int32_t nattch = *reinterpret_cast<const volatile int32_t *>(&k.hdr->ds.shm_nattch);
        bool attached = nattch > 0 && kiv_srv_attached(k.id);
        if (attached) {
            i++;
            continue;
        }
        kiv_srv_log("lets go of the header of removed segment %08x (%s)", k.id,
                    nattch > 0 ? "no process has it attached any more" : "no attachment is left");
        kiv_srv_keptdrop(k);
        kiv_srv_kept.erase(kiv_srv_kept.begin() + (long)i);
    }
}

void kiv_srv_segkeepterm(void)
{
    std::lock_guard<std::mutex> g(kiv_srv_keptmu);
    for (kiv_srv_keptseg &k : kiv_srv_kept)
        kiv_srv_keptdrop(k);
    kiv_srv_kept.clear();
}

#include "platform/plat_thread.h"

#include <limits.h>
#include <link.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

static_assert(sizeof(pthread_t) <= sizeof(plat_thread_handle_t));
static_assert(sizeof(pthread_key_t) <= sizeof(uint32_t));

namespace {

constexpr int kPriorityStep = 5;  // nice steps between the three priorities

thread_local uint32_t t_id = 0;  // the calling thread's cached kernel id; 0 until asked

std::atomic<uint32_t> g_fail_creates{0};
std::atomic<plat_thread_fork_hook_t> g_fork_hook{nullptr};
uint32_t g_forking_id = 0;  // written by the forking thread just before fork()

void before_fork() { g_forking_id = plat_thread_current_id(); }

void in_child_after_fork() {
    // The forking thread lives on in the child under a new kernel id.
    t_id = 0;
    uint32_t now = plat_thread_current_id();
    plat_thread_fork_hook_t hook = g_fork_hook.load();
    if (hook != nullptr)
        hook(g_forking_id, now);
}

const int g_atfork_registered = pthread_atfork(before_fork, nullptr, in_child_after_fork);

// Lives in the creator's frame until the new thread has reported its id.
struct start_block_t {
    plat_thread_entry_t entry;
    void *argument;
    char name[PLAT_THREAD_NAME_MAX + 1];
    pthread_mutex_t mutex;
    pthread_cond_t reported_cond;
    uint32_t *id;   // the creator's out-parameter, written before the entry runs
    bool reported;  // guarded by `mutex`
};

void *start_routine(void *parameter) {
    auto *block = static_cast<start_block_t *>(parameter);
    plat_thread_entry_t entry = block->entry;
    void *argument = block->argument;
    if (block->name[0] != '\0')
        pthread_setname_np(pthread_self(), block->name);

    *block->id = plat_thread_current_id();
    pthread_mutex_lock(&block->mutex);
    block->reported = true;
    pthread_cond_signal(&block->reported_cond);
    pthread_mutex_unlock(&block->mutex);  // the block may vanish from here on

    entry(argument);
    return nullptr;
}

// The C library carves each thread's static thread-local storage (the blocks of the
// modules loaded at start and the thread's descriptor) out of the top of its stack.
// ThreadSanitizer keeps its per-thread state there, 767 KiB with GCC 12, and raises a
// smaller stack to only 128 KiB above it: a library thread asked for 512 KiB had 126
// KiB to run on (without the sanitizer 4 to 13 KiB less than asked). The sum of the
// modules' blocks, each rounded to its alignment, plus room for the descriptor and the
// C library's spare static blocks; a thread's stack is what it asked for on top of it.
size_t static_tls_bytes() {
    static const size_t bytes = [] {
        size_t sum = 0;
        dl_iterate_phdr(
            [](dl_phdr_info *info, size_t, void *data) {
                for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                    const ElfW(Phdr) &header = info->dlpi_phdr[i];
                    if (header.p_type != PT_TLS)
                        continue;
                    const size_t align = std::max<size_t>(header.p_align, 1);
                    *static_cast<size_t *>(data) += (header.p_memsz + align - 1) / align * align + align;
                }
                return 0;
            },
            &sum);
        constexpr size_t kDescriptorAndSpare = 16384;
        return sum + kDescriptorAndSpare;
    }();
    return bytes;
}

}  // namespace

bool plat_thread_create(size_t stack_size, const char *name, plat_thread_entry_t entry, void *argument,
                        plat_thread_handle_t *handle, uint32_t *id) {
    (void)g_atfork_registered;
    uint32_t failures = g_fail_creates.load();
    while (failures != 0 && !g_fail_creates.compare_exchange_weak(failures, failures - 1)) {
    }
    if (failures != 0)
        return false;
    size_t block_size = 0;  // the system's default
    if (stack_size != 0) {
        const size_t asked = std::max<size_t>(stack_size, PTHREAD_STACK_MIN);
        if (asked > SIZE_MAX - static_tls_bytes())
            return false;  // no system could give it
        block_size = asked + static_tls_bytes();
    }

    start_block_t block{};
    block.entry = entry;
    block.argument = argument;
    block.id = id;
    if (name != nullptr) {
        strncpy(block.name, name, PLAT_THREAD_NAME_MAX);
        block.name[PLAT_THREAD_NAME_MAX] = '\0';
    }
    pthread_mutex_init(&block.mutex, nullptr);
    pthread_cond_init(&block.reported_cond, nullptr);

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (block_size != 0)
        pthread_attr_setstacksize(&attributes, block_size);
    pthread_t thread;
    int rc = pthread_create(&thread, &attributes, start_routine, &block);
    pthread_attr_destroy(&attributes);

    if (rc == 0) {
        pthread_mutex_lock(&block.mutex);
        while (!block.reported)
            pthread_cond_wait(&block.reported_cond, &block.mutex);
        pthread_mutex_unlock(&block.mutex);
        *handle = 0;
        memcpy(handle, &thread, sizeof thread);
    }
    pthread_cond_destroy(&block.reported_cond);
    pthread_mutex_destroy(&block.mutex);
    return rc == 0;
}

bool plat_thread_join(plat_thread_handle_t handle) {
    pthread_t thread;
    memcpy(&thread, &handle, sizeof thread);
    return pthread_join(thread, nullptr) == 0;
}

void plat_thread_exit() { pthread_exit(nullptr); }

bool plat_thread_set_priority(uint32_t id, plat_thread_priority priority) {
    int step = priority == PLAT_PRIORITY_LOWEST ? kPriorityStep : priority == PLAT_PRIORITY_HIGHEST ? -kPriorityStep : 0;
    errno = 0;
    int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    if (base == -1 && errno != 0)
        return false;
    int nice = std::clamp(base + step, -20, 19);
    return setpriority(PRIO_PROCESS, static_cast<id_t>(id), nice) == 0;
}

uint32_t plat_thread_current_id() {
    if (t_id == 0)
        t_id = static_cast<uint32_t>(gettid());
    return t_id;
}

bool plat_thread_current_name(char *buffer, size_t size) { return pthread_getname_np(pthread_self(), buffer, size) == 0; }

size_t plat_thread_current_stack_size() {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0)
        return 0;
    size_t size = 0;
    if (pthread_attr_getstacksize(&attributes, &size) != 0)
        size = 0;
    pthread_attr_destroy(&attributes);
    return size;
}

void plat_thread_set_fork_child_hook(plat_thread_fork_hook_t hook) { g_fork_hook.store(hook); }

bool plat_tls_alloc(uint32_t *slot) {
    pthread_key_t key;
    if (pthread_key_create(&key, nullptr) != 0)
        return false;
    *slot = static_cast<uint32_t>(key);
    return true;
}

bool plat_tls_free(uint32_t slot) { return pthread_key_delete(static_cast<pthread_key_t>(slot)) == 0; }

bool plat_tls_set(uint32_t slot, void *value) { return pthread_setspecific(static_cast<pthread_key_t>(slot), value) == 0; }

void *plat_tls_get(uint32_t slot) { return pthread_getspecific(static_cast<pthread_key_t>(slot)); }

void plat_thread_test_fail_creates(uint32_t count) { g_fail_creates.store(count); }

// SPDX-License-Identifier: MIT
// The trace service: binding of the four entry points to the core module or
// to the fallbacks below, the fallback header, output and string ring, and the
// VORNDEBUG settings behind the fallback flags query.
//
// Everything here may run on several threads at once and takes no lock; the
// shared state moves by atomic exchange and increment only.  Output goes to
// descriptor 2 with write(2): no stdio buffer sits between a trace line and a
// crash that follows it.
// It calls nothing but the C library: the platform layer traces through it,
// so it sits below the layer and keeps its own thread ids, ticks and heap.
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <iterator>
#include <climits>
#include <cstdio>
#include <string_view>

#include "settings.h"
#include "vorn/debug.h"

namespace {

using get_channel_flags_func = unsigned char (*)(__vorn_debug_channel *);
using header_func = int (*)(enum __vorn_debug_class, __vorn_debug_channel *, const char *);
using output_func = int (*)(const char *);
using strdup_func = const char *(*)(const char *);

std::atomic<get_channel_flags_func> p__vorn_dbg_get_channel_flags{nullptr};
std::atomic<header_func> p__vorn_dbg_header{nullptr};
std::atomic<output_func> p__vorn_dbg_output{nullptr};
std::atomic<strdup_func> p__vorn_dbg_strdup{nullptr};

// The string ring: each slot owns the newest copy made into it.
std::array<std::atomic<char *>, 32> list{};
std::atomic<int> pos{0};

}  // namespace

// The settings and the fallbacks are shared with the settings fuzzer, which
// puts the state back to "not read" before each input (trace/settings.h).
namespace vorn_trace {

__vorn_debug_channel __vorn_dbch_pid = {0xff, "pid"};
__vorn_debug_channel __vorn_dbch_timestamp = {0xff, "timestamp"};

std::atomic<unsigned> partial_line_tid{0};

// Settings from VORNDEBUG.
unsigned char default_flags = initial_default_flags;
int nb_debug_options = -1;
int options_size = 0;
__vorn_debug_channel *debug_options = nullptr;

// Guards the one reading of the settings: 0 not read, 1 being read, 2 read.
// A query that comes while another thread is still reading gets the built-in
// defaults without caching them, rather than a table that is being filled.
std::atomic<int> settings_state{0};

}  // namespace vorn_trace

using namespace vorn_trace;

namespace {

// The file of the platform's core module ("ntdll.dll" to the platform's
// programs).
constexpr const char core_module_library[] = "libvorn-core.so";

// The kernel's thread id: unique while the thread lives, and the number that
// ps and gdb show.
unsigned current_thread_id()
{
    thread_local unsigned tid = static_cast<unsigned>(syscall(SYS_gettid));
    return tid;
}

// Milliseconds since boot, wrapping at 2^32, for the time stamp option.
unsigned ticks_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<unsigned>(static_cast<unsigned long long>(ts.tv_sec) * 1000 +
                                 static_cast<unsigned long long>(ts.tv_nsec) / 1000000);
}

// The path of an object already mapped into the process whose file name is
// `base_name`, or null.  The first trace statement of every program asks
// this, so it calls no C library function of its own but the one walk.
const char *find_loaded_object(const char *base_name)
{
    struct object_search {
        const char *base_name;
        const char *found;
    } search{base_name, nullptr};
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *data) -> int {
            auto *s = static_cast<object_search *>(data);
            if (!info->dlpi_name)
                return 0;
            std::string_view path = info->dlpi_name;
            if (path.empty() || path.substr(path.rfind('/') + 1) != s->base_name)
                return 0;
            s->found = info->dlpi_name;
            return 1;
        },
        &search);
    return search.found;
}

// Writes all of `len` bytes to standard error, through EINTR and partial
// writes.  The count written, short when the descriptor fails.
int write_stderr(const char *data, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t got = ::write(2, data + done, len - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    return done > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(done);
}

// The bound implementation of an entry point: the pointer when set, otherwise
// the core module's export of that name or the fallback, stored once.  The
// lookup touches no error state of the layer; errno is put back, so a trace
// line between a failing call and the reading of its error leaves it alone.
template <typename Func>
Func load_func(std::atomic<Func> *pfunc, const char *name, Func fallback)
{
    Func func = pfunc->load(std::memory_order_acquire);
    if (func)
        return func;
    const int saved_errno = errno;
    Func found = fallback;
    if (void *module = vorn_trace_core_module()) {
        if (void *proc = dlsym(module, name))
            found = reinterpret_cast<Func>(proc);
    }
    pfunc->exchange(found, std::memory_order_acq_rel);
    errno = saved_errno;
    return pfunc->load(std::memory_order_acquire);
}

// --- settings --------------------------------------------------------------

int compare_names(const char *a, const char *b)
{
    return strncmp(a, b, sizeof(__vorn_debug_channel::name));
}

// Binary search of the table.  True when found; `index` is the entry, or the
// insertion point when not found.
bool find_option(const char *name, int *index)
{
    int min = 0, max = nb_debug_options - 1;
    while (min <= max) {
        const int mid = min + (max - min) / 2;
        const int res = compare_names(name, debug_options[mid].name);
        if (res == 0) {
            *index = mid;
            return true;
        }
        if (res < 0)
            max = mid - 1;
        else
            min = mid + 1;
    }
    *index = min;
    return false;
}

void add_option(const char *name, unsigned char set, unsigned char clear)
{
    const size_t len = strlen(name);
    if (len >= sizeof(__vorn_debug_channel::name))
        return;

    int index;
    if (find_option(name, &index)) {
        debug_options[index].flags = static_cast<unsigned char>((debug_options[index].flags & ~clear) | set);
        return;
    }

    if (nb_debug_options >= options_size) {
        // On failure the item is dropped and the table stays as it was.
        if (options_size > INT_MAX / 2)
            return;
        const int new_size = options_size ? options_size * 2 : 16;
        const size_t bytes = static_cast<size_t>(new_size) * sizeof(__vorn_debug_channel);
        void *table = realloc(debug_options, bytes);
        if (!table)
            return;
        debug_options = static_cast<__vorn_debug_channel *>(table);
        options_size = new_size;
    }

    memmove(&debug_options[index + 1], &debug_options[index],
            static_cast<size_t>(nb_debug_options - index) * sizeof(__vorn_debug_channel));
    __vorn_debug_channel &entry = debug_options[index];
    memset(entry.name, 0, sizeof entry.name);
    memcpy(entry.name, name, len);
    entry.flags = static_cast<unsigned char>((default_flags & ~clear) | set);
    ++nb_debug_options;
}

// The items of the settings, comma-separated, each [CLASS](+|-)NAME or a bare
// NAME; "all" stands for the default of every channel not named.
void parse_options(const char *str)
{
    char *options = strdup(str);
    if (!options)
        return;

    char *next = options;
    while (next) {
        char *item = next;
        char *comma = strchr(item, ',');
        if (comma) {
            *comma = 0;
            next = comma + 1;
        } else {
            next = nullptr;
        }

        unsigned char set = 0, clear = 0;
        char *sign = item + strcspn(item, "+-");
        if (!*sign)
            sign = item;

        if (sign > item) {
            const size_t class_len = static_cast<size_t>(sign - item);
            size_t i = 0;
            for (; i < std::size(debug_classes); ++i) {
                if (strlen(debug_classes[i]) == class_len && memcmp(debug_classes[i], item, class_len) == 0) {
                    if (*sign == '+')
                        set = static_cast<unsigned char>(1u << i);
                    else
                        clear = static_cast<unsigned char>(1u << i);
                    break;
                }
            }
            if (i == std::size(debug_classes))
                continue;
        } else if (*sign == '-') {
            clear = 0xff;
        } else {
            set = 0xff;
        }

        if (*sign == '+' || *sign == '-')
            ++sign;
        if (!*sign)
            continue;

        if (strcmp(sign, "all") == 0)
            default_flags = static_cast<unsigned char>((default_flags & ~clear) | set);
        else
            add_option(sign, set, clear);
    }

    free(options);
}

void init_options()
{
    const char *settings = getenv("VORNDEBUG");
    nb_debug_options = 0;
    if (settings)
        parse_options(settings);
}

// --- fallbacks -------------------------------------------------------------

}  // namespace

namespace vorn_trace {

unsigned char fallback__vorn_dbg_get_channel_flags(__vorn_debug_channel *channel)
{
    if (settings_state.load(std::memory_order_acquire) != 2) {
        int expected = 0;
        if (settings_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
            if (nb_debug_options == -1)
                init_options();
            settings_state.store(2, std::memory_order_release);
        } else if (expected == 1) {
            return initial_default_flags;
        }
    }

    int index;
    if (find_option(channel->name, &index))
        return debug_options[index].flags;
    if (__atomic_load_n(&channel->flags, __ATOMIC_RELAXED) & (1u << __VORN_DBCL_INIT))
        __atomic_store_n(&channel->flags, default_flags, __ATOMIC_RELAXED);
    return default_flags;
}

}  // namespace vorn_trace

namespace {

// Whether an option channel is on: its cached byte first, then the query.
bool option_on(__vorn_debug_channel *channel)
{
    constexpr unsigned bit = 1u << __VORN_DBCL_TRACE;
    return (__atomic_load_n(&channel->flags, __ATOMIC_RELAXED) & bit) &&
           (__vorn_dbg_get_channel_flags(channel) & bit);
}

}  // namespace

namespace vorn_trace {

int fallback__vorn_dbg_header(enum __vorn_debug_class cls, __vorn_debug_channel *channel, const char *function)
{
    // A class beyond the eight bits of a flags byte is never enabled.
    if (cls >= 8 || !((__vorn_dbg_get_channel_flags(channel) >> cls) & 1))
        return -1;
    const unsigned tid = current_thread_id();
    if (partial_line_tid.load(std::memory_order_acquire) == tid)
        return 0;

    // The fields before the function name have bounded lengths (52 bytes at
    // most: time stamp 12, pid 9, thread 9, class 6, channel 16), so they
    // always fit; only the function name, which can be anything, is cut to
    // the room left, and the space behind it goes in when there is room.
    std::array<char, 200> buffer;
    size_t len = 0;
    auto append = [&](int written) {
        if (written > 0)
            len += static_cast<size_t>(written);
    };
    if (option_on(&__vorn_dbch_timestamp)) {
        const unsigned ticks = ticks_ms();
        append(snprintf(buffer.data() + len, buffer.size() - len, "%3u.%03u:", ticks / 1000, ticks % 1000));
    }
    if (option_on(&__vorn_dbch_pid))
        append(snprintf(buffer.data() + len, buffer.size() - len, "%04x:", static_cast<unsigned>(getpid())));
    append(snprintf(buffer.data() + len, buffer.size() - len, "%04x:", tid));
    if (function && cls < std::size(debug_classes)) {
        append(snprintf(buffer.data() + len, buffer.size() - len, "%s:%.15s:", debug_classes[cls], channel->name));
        const size_t room = buffer.size() - 1 - len;
        const size_t name_len = strnlen(function, room);
        memcpy(buffer.data() + len, function, name_len);
        len += name_len;
        if (name_len < room)
            buffer[len++] = ' ';
    }
    return write_stderr(buffer.data(), len);
}

}  // namespace vorn_trace

namespace {

int fallback__vorn_dbg_output(const char *str)
{
    const size_t len = strlen(str);
    if (!len)
        return 0;
    partial_line_tid.exchange(str[len - 1] == '\n' ? 0 : current_thread_id(), std::memory_order_acq_rel);
    return write_stderr(str, len);
}

const char *fallback__vorn_dbg_strdup(const char *str)
{
    char *copy = strdup(str);
    const unsigned slot = static_cast<unsigned>(pos.fetch_add(1, std::memory_order_relaxed) + 1) % list.size();
    free(list[slot].exchange(copy, std::memory_order_acq_rel));
    return copy;
}

}  // namespace

void *vorn_trace_core_module()
{
    // dlopen with RTLD_NOLOAD alone would still search every library
    // directory for the file before it finds nothing, on every start of the
    // command; the loaded objects are few, so look there first and ask dlopen
    // only for the one found.  The reference it takes is kept for the life of
    // the process, like the module itself.
    const char *loaded = find_loaded_object(core_module_library);
    return loaded ? dlopen(loaded, RTLD_LAZY | RTLD_NOLOAD) : nullptr;
}

// --- entry points ----------------------------------------------------------

extern "C" unsigned char __vorn_dbg_get_channel_flags(__vorn_debug_channel *channel)
{
    return load_func(&p__vorn_dbg_get_channel_flags, "__vorn_dbg_get_channel_flags",
                     &fallback__vorn_dbg_get_channel_flags)(channel);
}

extern "C" int __vorn_dbg_header(enum __vorn_debug_class cls, __vorn_debug_channel *channel, const char *function)
{
    return load_func(&p__vorn_dbg_header, "__vorn_dbg_header", &fallback__vorn_dbg_header)(cls, channel, function);
}

extern "C" int __vorn_dbg_output(const char *str)
{
    return load_func(&p__vorn_dbg_output, "__vorn_dbg_output", &fallback__vorn_dbg_output)(str);
}

extern "C" const char *__vorn_dbg_strdup(const char *str)
{
    return load_func(&p__vorn_dbg_strdup, "__vorn_dbg_strdup", &fallback__vorn_dbg_strdup)(str);
}

/*
 * Caches password-check verdicts in a chained hash table and runs PAM logins under a cap on
 * concurrent transactions. Each entry sits in its bucket's singly linked list and in the table's
 * ages index, ordered by insertion time, which gives eviction its oldest entry. The global
 * wrappers take password_cache_lock, shared for lookups and exclusive for changes, so the table
 * functions below assume the caller holds it. auth_pam_bounded waits for a slot, runs auth_pam on
 * a detached thread and waits for the result, all against one deadline.
 */
#include "password_cache.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <security/pam_appl.h>

#include "hash.h"
#include "main.h"
#include "mem.h"

namespace {

struct PamCredentials {
    const std::string *user;
    const std::string *password;
};

// Every message, whatever its style, is answered with a fresh copy of the password; the PAM
// library frees the answers.
int auth_pam_talker(int num_msg, const struct pam_message **, struct pam_response **resp, void *appdata) {
    // Counts outside 1..PAM_MAX_NUM_MSG are refused before anything is allocated.
    if (num_msg <= 0 || num_msg > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    const auto *cred = static_cast<const PamCredentials *>(appdata);
    auto *answers = static_cast<pam_response *>(calloc(size_t(num_msg), sizeof(pam_response)));
    if (!answers) return PAM_BUF_ERR;
    for (int i = 0; i < num_msg; i++) {
        answers[i].resp_retcode = 0;
        answers[i].resp = strdup(cred->password->c_str());
        if (!answers[i].resp) {
            // On a failed copy, the copies already made and the array are freed, so nothing
            // reaches the caller.
            for (int j = 0; j < i; j++) free(answers[j].resp);
            free(answers);
            return PAM_BUF_ERR;
        }
    }
    *resp = answers;
    return PAM_SUCCESS;
}

// Slots of concurrent PAM transactions, shared by every worker.
std::mutex pam_slots_lock;  // guards pam_slots_used; a leaf lock
// Signalled each time a transaction gives back its slot.
std::condition_variable pam_slots_free;
int pam_slots_used = 0;

// One transaction handed to its own thread; whoever finishes last releases it.
struct PamJob {
    std::mutex lock;  // guards done and code
    std::condition_variable finished;
    bool done = false;
    int code = 0;
    std::string user, password;
};

}  // namespace

// n must be at least 1 because password_cache_key reduces hashes modulo size.
std::unique_ptr<PASSWORD_CACHE_TABLE> password_cache_create(int n) {
    FW_ASSERT(n >= 1);
    auto table = std::make_unique<PASSWORD_CACHE_TABLE>();
    table->size = n;
    table->buckets.resize(size_t(n));
    hash_seed_fill(table->seed);
    return table;
}

// The seeded hash is reduced to a bucket index, e.g. a hash of 23 in a 10-bucket table gives
// bucket 3.
unsigned password_cache_key(const PASSWORD_CACHE_TABLE *table, std::string_view key) {
    return unsigned(hash_scattered(table->seed, key) % uint64_t(table->size));
}

PASSWORD_CACHE_ENTRY *password_cache_search(PASSWORD_CACHE_TABLE *table, std::string_view key) {
    FW_ASSERT(table);
    for (PASSWORD_CACHE_ENTRY *e = table->buckets[password_cache_key(table, key)].get(); e; e = e->next.get())
        if (e->key == key) return e;
    return nullptr;
}

namespace {

// Unlinks the entry `*link` points at and returns the link now holding its successor.
void entry_unlink(PASSWORD_CACHE_TABLE *table, std::unique_ptr<PASSWORD_CACHE_ENTRY> &link) {
    // The entry is moved out first, so it stays alive while its successor is moved into the link.
    std::unique_ptr<PASSWORD_CACHE_ENTRY> gone = std::move(link);
    link = std::move(gone->next);
    table->ages.erase(gone->age);
    table->count--;
}

void oldest_drop(PASSWORD_CACHE_TABLE *table) {
    if (table->ages.empty()) return;
    // The oldest entry is found through ages, then located in its bucket by pointer, which it must
    // be in.
    const PASSWORD_CACHE_ENTRY *oldest = table->ages.begin()->second;
    auto *link = &table->buckets[password_cache_key(table, oldest->key)];
    while (link->get() != oldest) link = &(*link)->next;
    entry_unlink(table, *link);
}

}  // namespace

PASSWORD_CACHE_ENTRY *password_cache_insert(PASSWORD_CACHE_TABLE *table, std::string_view key, int verdict,
                                            time_t now) {
    FW_ASSERT(table);
    // At capacity, exactly one oldest entry is dropped before the new one is added.
    if (table->count >= PASSWORD_CACHE_MAX) oldest_drop(table);
    auto *link = &table->buckets[password_cache_key(table, key)];
    while (*link) link = &(*link)->next;
    auto e = std::make_unique<PASSWORD_CACHE_ENTRY>();
    e->time = now;
    e->key.assign(key);
    e->verdict = verdict;
    e->age = table->ages.emplace(now, e.get());
    *link = std::move(e);
    table->count++;
    return link->get();
}

void password_cache_purge(PASSWORD_CACHE_TABLE *table, std::string_view key) {
    FW_ASSERT(table);
    // Only the first entry with a matching key is removed.
    for (auto *link = &table->buckets[password_cache_key(table, key)]; *link; link = &(*link)->next) {
        if ((*link)->key == key) {
            entry_unlink(table, *link);
            return;
        }
    }
}

unsigned password_cache_expire(PASSWORD_CACHE_TABLE *table, unsigned age, time_t now) {
    FW_ASSERT(table);
    unsigned removed = 0;
    for (auto &bucket : table->buckets) {
        auto *link = &bucket;
        while (*link) {
            // An entry is removed once it is at least age seconds old, e.g. age 60, time 100, now
            // 160. After an unlink the link is not advanced, since it now holds the successor.
            if (static_cast<unsigned>(now - (*link)->time) >= age) {
                entry_unlink(table, *link);
                removed++;
            } else {
                link = &(*link)->next;
            }
        }
    }
    return removed;
}

int check_password_cache(std::string_view key, time_t now) {
    // 0 means no usable verdict: no global state, no cache, no entry, or a stale one.
    if (!global) return 0;
    std::shared_lock guard(global->password_cache_lock);
    if (!global->password_cache) return 0;
    const PASSWORD_CACHE_ENTRY *e = password_cache_search(global->password_cache, key);
    // Uses the same age rule as password_cache_expire, so stale entries are ignored before
    // cleaning removes them.
    if (!e || static_cast<unsigned>(now - e->time) >= static_cast<unsigned>(password_cachexpire)) return 0;
    return e->verdict;
}

void update_password_cache(std::string_view key, int verdict, time_t now) {
    if (!global) return;
    std::unique_lock guard(global->password_cache_lock);
    if (!global->password_cache) return;
    // Purge, then insert, keeps at most one entry per key.
    password_cache_purge(global->password_cache, key);
    (void)password_cache_insert(global->password_cache, key, verdict, now);
}

void password_cache_clean(void *) {
    if (!global) return;
    std::unique_lock guard(global->password_cache_lock);
    if (global->password_cache)
        (void)password_cache_expire(global->password_cache, unsigned(password_cachexpire), time(nullptr));
}

int auth_pam(const std::string &user, const std::string &password) {
    PamCredentials cred{&user, &password};
    const pam_conv conv{auth_pam_talker, &cred};
    pam_handle_t *pamh = nullptr;
    // The conversation holds pointers to the caller's strings, which stay valid because pam_end
    // runs before returning.
    int rc = pam_start(pamfile, user.c_str(), &conv, &pamh);
    if (rc == PAM_SUCCESS) {
        rc = pam_authenticate(pamh, PAM_DISALLOW_NULL_AUTHTOK);
        // Account checks run only after authentication succeeds; rc holds the first failure.
        if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(pamh, PAM_DISALLOW_NULL_AUTHTOK);
    }
    if (pamh) (void)pam_end(pamh, PAM_SUCCESS);
    return rc;
}

int auth_pam_bounded(const std::string &user, const std::string &password, int timeout_secs) {
    // The timeout is raised to at least one second; one deadline covers both the slot wait and the
    // result wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(timeout_secs, 1));
    {
        std::unique_lock guard(pam_slots_lock);
        // If no slot frees up in time, the call returns without taking one.
        if (!pam_slots_free.wait_until(guard, deadline, [] { return pam_slots_used < PAM_CONCURRENT_MAX; }))
            return PAM_TIMED_OUT;
        pam_slots_used++;
    }
    // The job outlives a worker that gave up waiting; the PAM thread holds the other share.
    auto job = std::make_shared<PamJob>();
    // Copies are kept because the thread may outlive the caller's strings.
    job->user = user;
    job->password = password;
    try {
        std::thread([job] {
            const int code = auth_pam(job->user, job->password);
            {
                std::lock_guard guard(job->lock);
                job->code = code;
                job->done = true;
            }
            job->finished.notify_all();
            {
                std::lock_guard guard(pam_slots_lock);
                // The slot is given back only when PAM finishes, so abandoned transactions still
                // count against the cap.
                pam_slots_used--;
            }
            pam_slots_free.notify_one();
        }).detach();
    } catch (const std::system_error &) {
        // If the thread cannot be started, its slot is given back and a timeout is reported.
        std::lock_guard guard(pam_slots_lock);
        pam_slots_used--;
        return PAM_TIMED_OUT;
    }
    std::unique_lock guard(job->lock);
    // On timeout the thread keeps running and its result is dropped.
    if (!job->finished.wait_until(guard, deadline, [&] { return job->done; })) return PAM_TIMED_OUT;
    return job->code;
}

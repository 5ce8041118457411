#include "services/CallWorker.h"

#include "core/Log.h"
#include "core/SettingsDB.h"
#include "services/SDBusSrvOps.h"
#include "services/ServiceCtrl.h"

#include <exception>
#include <utility>

namespace Service {

namespace {

SDBusSrvOps* busServer()
{
    auto db = SettingsDB::getInstance();
    auto services = db ? db->getServiceCtrl() : nullptr;
    return services ? services->getDBusSrvOps() : nullptr;
}

void answer(sd_bus_message* call, const CallWorker::Answer& how)
{
    if (SDBusSrvOps* bus = busServer())
        bus->answerLater(call, how);
}

} // namespace

CallWorker::CallWorker(std::string name, size_t rootPart, size_t othersPart)
    : who(std::move(name)), slots(rootPart, othersPart), jobs(who, [this](Job& job) { runJob(job); })
{
}

CallWorker::~CallWorker() { jobs.halt(); }

bool CallWorker::start(sd_bus_message* call, Work work, bool root)
{
    // Root's calls are never refused for room: each of root's connections
    // has one here at a time (its next call waits for the answer).
    RunSlots::Hold hold = slots.take(root);
    if (!hold && !root)
        return false;
    return jobs.push(root, [&] {
        Job job;
        // Kept only once taken: a refused call has nothing to let go.
        job.call = keepCall(call);
        job.work = std::move(work);
        job.hold = std::move(hold);
        return job;
    });
}

void CallWorker::runJob(Job& job)
{
    // A job is a caller's: what it writes to the log is limited as on the
    // bus thread.
    Log::CallerScope caller;
    Answer how;
    try {
        how = job.work();
    } catch (const std::exception& e) {
        LOG_ERROR << who << ": " << e.what() << "\n";
        const std::string text = e.what();
        how = [text](sd_bus_message*, sd_bus_error* err) {
            return sd_bus_error_set(err, SD_BUS_ERROR_FAILED, text.c_str());
        };
    } catch (...) {
        LOG_ERROR << who << ": unknown error\n";
        how = nullptr;
    }
    if (!how)
        how = [](sd_bus_message*, sd_bus_error* err) {
            return sd_bus_error_set(err, SD_BUS_ERROR_FAILED, "internal error");
        };
    // The work is done: its place is free before the caller hears of it,
    // so that a caller who waits for each answer never meets its part full.
    job.hold.reset();
    answer(job.call.get(), how);
}

void CallWorker::stop()
{
    for (Job& job : jobs.halt())
        answer(job.call.get(), [](sd_bus_message*, sd_bus_error* err) {
            return sd_bus_error_set(err, SD_BUS_ERROR_FAILED, "the daemon stops");
        });
}

} // namespace Service

/*
 * Answers the page's updater operations: looking for a release, downloading it, installing a
 * download, or doing the last two in one call. A check or download puts its result in the resource
 * table and records the number in a map here, and later calls turn that number back into the
 * object through held(). Arguments and numbers are resolved before the slow work goes to the
 * blocking pool, where each task answers through its own copy of the reply. One mutex guards the
 * updater and both maps; a second one keeps installations from overlapping.
 */
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "main/app/self_updater.hpp"
#include "main/shell/facilities/layers.hpp"
#include "main/shell/facilities/table_facility.hpp"

namespace quorin::shell {

namespace {

// Self-updater. A check that finds a release keeps it in the resource table; the page installs it
// by its number. The network and the installation run on the blocking pool.

class UpdaterFacility final : public TableFacility {
 public:
  // A full run, with example numbers: check answers rid 7, download with rid 7 answers 8, install
  // takes updateRid 7 and bytesRid 8. With the two swapped, 8 is not found in pending_ and the
  // call ends with "resource id 8 is invalid".
  UpdaterFacility() : TableFacility("updater") {
    on("check", [this](FacilityCall& call, std::string_view, const auto&, Reply& reply) {
      auto updater = updater_for(call.context);
      ResourceTable& resources = call.resources;
      // The task holds this and the resource table by reference, so both must outlive it. The
      // updater and the reply are captured by value, as the references of this call may be gone
      // when the task runs.
      call.app.runtime().spawn_blocking([this, updater, &resources, reply] {
        // The error alternative is tested first because std::get on the alternative not held
        // throws.
        if (const auto* failed = std::get_if<UpdaterError>(updater.get())) return reply(err(failed->text));
        auto checked = std::get<SelfUpdater>(*updater).check();
        if (const auto* failed = std::get_if<UpdaterError>(&checked)) return reply(err(failed->text));
        auto& found = std::get<std::optional<ReleaseUpdate>>(checked);
        // No newer release is a success that answers null, not an error.
        if (!found) return reply(json::Value(nullptr));
        auto update = std::make_shared<ReleaseUpdate>(std::move(*found));
        const std::uint64_t rid = resources.add(update);
        {
          // The number is recorded before the reply carries it, so the page cannot send it back
          // while held() would still refuse it.
          std::lock_guard lock(mutex_);
          pending_[rid] = update;
        }
        reply(json::Value(json::Object{
            {"rid", json::Value(rid)},
            {"currentVersion", json::Value(update->current_version)},
            {"version", json::Value(update->version)},
            {"date", update->date ? json::Value(*update->date) : json::Value(nullptr)},
            {"body", json::Value(update->body)},
            {"rawJson", update->raw_json},
        }));
      });
    });
    on("download_and_install", [this](FacilityCall& call, std::string_view command, const auto& args,
                                      Reply& reply) {
      auto update = pending_update(call, command, args, "rid");
      if (!update) return reply(std::move(update).take_error());
      auto updater = updater_for(call.context);
      // The task's own shared_ptr keeps the release alive even if the page closes its number in
      // the meantime.
      call.app.runtime().spawn_blocking([this, updater, update = *update, reply] {
        if (const auto* failed = std::get_if<UpdaterError>(updater.get())) return reply(err(failed->text));
        reply(install_alone([&] { return std::get<SelfUpdater>(*updater).download_and_install(*update); }));
      });
    });
    on("download", [this](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      auto update = pending_update(call, command, args, "rid");
      if (!update) return reply(std::move(update).take_error());
      auto updater = updater_for(call.context);
      ResourceTable& resources = call.resources;
      call.app.runtime().spawn_blocking([this, updater, update = *update, &resources, reply] {
        if (const auto* failed = std::get_if<UpdaterError>(updater.get())) return reply(err(failed->text));
        auto downloaded = std::get<SelfUpdater>(*updater).download(*update);
        if (const auto* failed = std::get_if<UpdaterError>(&downloaded)) return reply(err(failed->text));
        auto release = std::get<std::shared_ptr<VerifiedRelease>>(std::move(downloaded));
        const std::uint64_t rid = resources.add(release);
        {
          // Downloads have a map of their own, so the number of a found release is not accepted as
          // bytesRid.
          std::lock_guard lock(mutex_);
          downloads_[rid] = release;
        }
        reply(json::Value(rid));
      });
    });
    on("install", [this](FacilityCall& call, std::string_view command, const auto& args, Reply& reply) {
      // The update's number must still be valid here, although only the downloaded release is
      // handed to the installation.
      auto update = pending_update(call, command, args, "updateRid");
      if (!update) return reply(std::move(update).take_error());
      auto bytes_rid = required_id(command, args, "bytesRid");
      if (!bytes_rid) return reply(std::move(bytes_rid).take_error());
      auto release = held(call.resources, downloads_, *bytes_rid);
      if (!release) return reply(err("resource id " + std::to_string(*bytes_rid) + " is invalid"));
      auto updater = updater_for(call.context);
      call.app.runtime().spawn_blocking([this, updater, release, reply] {
        if (const auto* failed = std::get_if<UpdaterError>(updater.get())) return reply(err(failed->text));
        reply(install_alone([&] { return std::get<SelfUpdater>(*updater).install(*release); }));
      });
    });
  }
  [[nodiscard]] std::string page_script() const override { return member_script("updater", "{}"); }

 private:
  using Obtained = std::variant<SelfUpdater, UpdaterError>;

  // Runs one installation at a time and gives its answer once the installation's lock is
  // released, so that a page that tries again at once is not told that one still runs.
  template <class Install>
  Expected<json::Value> install_alone(Install install) {
    // Declared outside the block so that the result survives the unlocking at the block's end.
    std::optional<UpdaterError> failed;
    {
      // try_to_lock refuses a second installation at once instead of leaving it to wait on a pool
      // thread and install again afterwards.
      std::unique_lock installing(install_mutex_, std::try_to_lock);
      if (!installing) return err("An update is already being installed");
      failed = install();
    }
    if (failed) return err(failed->text);
    return json::Value(nullptr);
  }

  // Made once, at the first call: the installed tree is where the program ran from at that time.
  std::shared_ptr<const Obtained> updater_for(const AppContext& context) {
    // Creation happens under the lock, so two first calls cannot make two updaters. A failure is
    // kept just like a success: later calls get the same UpdaterError and creation is not tried
    // again.
    std::lock_guard lock(mutex_);
    if (!updater_) {
      updater_ =
          std::make_shared<const Obtained>(SelfUpdater::for_app(context.updater, context.package.version));
    }
    return updater_;
  }

  // What rid stands for, when rid is one that this facility handed out for that kind of object
  // and the page has not closed it.
  template <class T>
  std::shared_ptr<T> held(ResourceTable& resources, std::map<std::uint64_t, std::weak_ptr<T>>& handed_out,
                          std::uint64_t rid) {
    // The table is asked before mutex_ is taken, so no call into it runs under this lock.
    const auto in_table = resources.get(rid);
    std::lock_guard lock(mutex_);
    auto it = handed_out.find(rid);
    if (it == handed_out.end()) return nullptr;
    // The number counts only if the object recorded for it still lives and is the very one the
    // table holds now. A task may keep an object alive after its number has left the table, so a
    // successful lock() alone does not prove that the number is still open.
    auto object = it->second.lock();
    if (!object || object.get() != in_table.get()) return nullptr;
    return object;
  }

  // Turns the number under key into a found release, or into the error to answer with: a bad
  // argument or an invalid number.
  Expected<std::shared_ptr<ReleaseUpdate>> pending_update(FacilityCall& call, std::string_view command,
                                                          const std::optional<json::Value>& args,
                                                          std::string_view key) {
    auto rid = required_id(command, args, key);
    if (!rid) return std::move(rid).take_error();
    auto update = held(call.resources, pending_, *rid);
    if (!update) return err("resource id " + std::to_string(*rid) + " is invalid");
    return update;
  }

  // Guards updater_, pending_ and downloads_; it is not held during a check, a download or an
  // installation.
  std::mutex mutex_;
  std::shared_ptr<const Obtained> updater_;
  // Weak pointers, so that these maps do not keep alive what the page has closed.
  std::map<std::uint64_t, std::weak_ptr<ReleaseUpdate>> pending_;
  std::map<std::uint64_t, std::weak_ptr<VerifiedRelease>> downloads_;
  // Held for the length of an installation, apart from mutex_, so that checks and downloads can go
  // on meanwhile.
  std::mutex install_mutex_;
};

}  // namespace

std::unique_ptr<FacilityLayer> make_updater_facility() { return std::make_unique<UpdaterFacility>(); }

}  // namespace quorin::shell

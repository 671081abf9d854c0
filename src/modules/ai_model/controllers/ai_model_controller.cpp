#include "modules/ai_model/controllers/ai_model_controller.hpp"

#include <exception>
#include <future>
#include <memory>
#include <utility>

#include "core/types/utf8.hpp"
#include "database/database.hpp"
#include "modules/ai_model/services/model_download.hpp"
#include "modules/ai_model/services/model_sync.hpp"

namespace quorin::ai_model_controller {

Expected<std::string> download_ai_model_from_huggingface(AppHandle& app, std::string repo_id,
                                                         std::optional<std::string> model_name) {
  const std::string id(utf8::trim_white_space(repo_id));
  if (id.empty()) return err("repo_id is required");

  auto job = std::make_shared<std::promise<Expected<std::string>>>();
  auto finished = job->get_future();
  app.runtime().spawn_blocking([&app, job, id, name = std::move(model_name)] {
    try {
      job->set_value(ai_model_service::download_model_from_hub(app, id, name));
    } catch (const std::exception& failure) {
      job->set_value(err(std::string("Download task failed: ") + failure.what()));
    } catch (...) {
      job->set_value(err("Download task failed: the download job ended abnormally"));
    }
  });
  Expected<std::string> downloaded = err("Download task failed: the download job was dropped");
  try {
    downloaded = finished.get();
  } catch (const std::future_error& dropped) {
    downloaded = err(std::string("Download task failed: ") + dropped.what());
  }
  if (!downloaded) return downloaded;

  // Looked up once the download is done: without a database the files are still downloaded. They
  // are the model library's source (the next sync enters them), so they are kept, and the error
  // says so rather than answer the database's error alone while the files stand.
  const auto kept = [&id](const std::string& error) {
    return err("The files of " + id +
               " were downloaded and are kept, but the model was not entered in the model library: " + error);
  };
  auto connection = db::required_connection(app.states().try_get<db::DatabaseManager>());
  if (!connection) return kept(connection.error());
  auto synced = ai_model_service::sync_model_table(**connection);
  if (!synced) return kept(synced.error());
  return downloaded;
}

}  // namespace quorin::ai_model_controller

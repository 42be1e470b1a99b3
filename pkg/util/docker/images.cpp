/*
 * Gets image and volume figures from the engine, one request per figure. Get sends the request and
 * yields the body of a 200 reply, which Volumes or Images passes to a decoder. A transport, status
 * or decoding failure comes back as an error, and the public functions prefix it with the query
 * that failed. Nothing is cached here.
 */
#include "pkg/util/docker/images.h"

#include "pkg/util/strfmt.h"

namespace kelvane::docker {

namespace {

std::expected<std::string, util::Error> Get(DockerUtil& du, const util::Context& parent, const std::string& path) {
  auto [ctx, cancel] = util::WithTimeout(parent, du.QueryTimeout());
  auto r = du.engine()->Get(ctx, path, du.QueryTimeout());
  cancel();
  if (!r) return std::unexpected(r.error());
  // The engine explains a refusal in the body, so a 500 with {"message":"boom"} becomes "Error
  // response from daemon: boom".
  if (r->status != 200) return std::unexpected(util::Error("Error response from daemon: " + ErrorMessage(r->body)));
  return std::move(r->body);
}

std::expected<size_t, util::Error> Volumes(DockerUtil& du, const util::Context& ctx, bool dangling) {
  // filters={"dangling":["<bool>"]}
  const std::string path =
      std::string("/volumes?filters=%7B%22dangling%22%3A%5B%22") + (dangling ? "true" : "false") + "%22%5D%7D";
  auto body = Get(du, ctx, path);
  if (!body) return std::unexpected(body.error());
  return DecodeVolumeCount(*body);
}

}  // namespace

std::expected<std::vector<ImageSummary>, util::Error> Images(DockerUtil& du, const util::Context& ctx, bool all) {
  auto body = Get(du, ctx, all ? "/images/json?all=1" : "/images/json");
  if (!body) return std::unexpected(util::Errorf("unable to list docker images: %s", body.error()));
  auto list = DecodeImageList(*body);
  if (!list) return std::unexpected(util::Errorf("unable to list docker images: %s", list.error()));
  return list;
}

std::expected<std::pair<size_t, size_t>, util::Error> CountVolumes(DockerUtil& du, const util::Context& ctx) {
  // The two counts come from separate requests, so a volume that changes state in between can be
  // counted twice or not at all.
  auto attached = Volumes(du, ctx, false);
  if (!attached) return std::unexpected(util::Errorf("unable to list attached docker volumes: %s", attached.error()));
  auto dangling = Volumes(du, ctx, true);
  if (!dangling) return std::unexpected(util::Errorf("unable to list dangling docker volumes: %s", dangling.error()));
  return std::make_pair(*attached, *dangling);
}

}  // namespace kelvane::docker

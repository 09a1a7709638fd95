/*
 * Turns provisioned or configured MQTT broker settings into the agent's platform transport.
 * mqttCredentialsIncomplete decides whether provisioning is needed, and applyMQTTIdentity copies a
 * provisioned identity into the platform settings. mqttIdentityUsable runs that same copy on a
 * scratch configuration, so provisioning can reject an identity the client would refuse.
 * startMQTTTransport then builds the client from the final settings and stores it in both
 * app.mqttClient and the link.
 */
#include "cmd/pylar-agent/startup_mqtt.h"

#include "cmd/pylar-agent/startup_remoteops.h"
#include "internal/mqtttransport/client.h"
#include "internal/platform/curl_request.h"

namespace pylar::agent {

using base::Fail;

// Any single empty field counts; the topic root and CA file are not checked, so a configuration
// with an empty topic root still counts as complete.
bool mqttCredentialsIncomplete(const config::PlatformConfig& platform) {
  const auto& m = platform.MQTT;
  return platform.DeviceID.empty() || m.BrokerURL.empty() || m.ClientID.empty() ||
         m.Username.empty() || m.Password.empty();
}

base::Status applyMQTTIdentity(config::PlatformConfig& platform, const platform::Identity& id) {
  // Fails before touching platform, so a failed call leaves the settings as they were.
  if (!id.MQTT) return Fail(base::Error::New("platform provisioning did not return MQTT credentials"));
  auto& m = platform.MQTT;
  m.BrokerURL = id.MQTT->BrokerURL;
  m.ClientID = id.MQTT->ClientID;
  m.Username = id.MQTT->Username;
  m.Password = id.MQTT->Password;
  // An empty provisioned topic root keeps the configured one rather than clearing it.
  if (!id.MQTT->TopicRoot.empty()) m.TopicRoot = id.MQTT->TopicRoot;
  return {};
}

base::Status mqttIdentityUsable(const config::PlatformConfig& configured,
                                const platform::Identity& id) {
  // Works on a copy, so the check never changes the configuration the caller goes on to use; the
  // device id comes from the identity because topic names are built from it.
  config::PlatformConfig p = configured;
  p.DeviceID = id.DeviceID;
  // Without MQTT credentials start-up ends anyway, with its own error.
  if (!applyMQTTIdentity(p, id)) {
    // Only the topic names can still be judged here, from the provisioned device id and the
    // configured topic root.
    return mqtttransport::ValidateTopicNames(p.DeviceID, p.MQTT.TopicRoot);
  }
  const auto& m = p.MQTT;
  return mqtttransport::ValidateSettings(m.BrokerURL, m.ClientID, m.Username, m.Password,
                                         m.TopicRoot, p.DeviceID);
}

bool mqttPasswordTravelsInClear(const std::string& broker_url, const std::string& password) {
  // A password inside the URL counts as much as the configured one; with neither, nothing secret
  // travels, so the scheme alone never warns.
  return (!password.empty() || !platform::curl::URLPassword(broker_url).empty()) &&
         travelsInClear(broker_url, {"mqtt", "tcp"});
}

base::Status startMQTTTransport(application& app, PlatformLink& link) {
  const auto& p = link.platform;
  const auto& m = p.MQTT;
  // Only a warning: the transport still starts over the plain scheme.
  if (mqttPasswordTravelsInClear(m.BrokerURL, m.Password)) {
    app.log.Warn("platform.mqtt.broker_url has no TLS: the MQTT password travels in clear");
  }
  mqtttransport::Options options;
  options.Log = app.log.Component("mqtt");
  auto client = mqtttransport::New(m.BrokerURL, m.ClientID, m.Username, m.Password, m.CAFile,
                                   m.TopicRoot, p.DeviceID, m.ACKTimeout.D(), std::move(options));
  if (!client) return Fail(client.error().Wrap("platform MQTT transport"));
  // The same client serves platform delivery through link.transport and, with "mqtt", the
  // remote-operations runner through app.mqttClient.
  app.mqttClient = *client;
  link.transport = *client;
  return {};
}

}  // namespace pylar::agent

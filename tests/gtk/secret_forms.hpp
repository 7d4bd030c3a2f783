// The forms of the screens that keep a secret in a field, as scripts run
// in their page: the skill "pdf-tools" (its apiKey), Dovaro's IM token and
// the model settings' API key.
#pragma once

namespace gtk_testing {

struct SecretForm {
  const char *page;
  const char *open;  // shows the form
  const char *field; // the secret's field
  const char *save;  // sends the form
  const char *read;  // the stored secret, read back
};

inline constexpr SecretForm kSkillSecretForm{
    "/skills.html",
    "document.querySelector('#skill-list li.skill button.edit').click()",
    "document.querySelector('#config-fields [data-key=\"apiKey\"] input')",
    "document.getElementById('config-form').requestSubmit()",
    "window.quorrin.invoke('skills_get_config', {skillId: 'pdf-tools'})"
    ".then(r => r.config.apiKey)"};

inline constexpr SecretForm kImSecretForm{
    "/im.html",
    "document.querySelector('#platforms button[data-platform=\"dovaro\"]')"
    ".click()",
    "document.querySelector('#platform label[data-key=\"token\"] input')",
    "document.querySelector('#platform form.section-form "
    "button[type=submit]').click()",
    "window.quorrin.invoke('im_get_config', {}).then(r => "
    "r.config.dovaro.token)"};

inline constexpr SecretForm kModelSecretForm{
    "/cowork.html", "document.querySelector('[data-tab=\"settings\"]').click()",
    "document.getElementById('api-key')",
    "document.getElementById('settings-form').requestSubmit()",
    "window.quorrin.invoke('get_api_config', {}).then(r => r.apiKey)"};

} // namespace gtk_testing

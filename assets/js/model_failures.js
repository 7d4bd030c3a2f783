// A reply of a model turn that is no answer, in words: the chat's error
// card and the runs of scheduled tasks say a failure the same way.
(function () {
  'use strict';

  // Words for the kinds of error that the model API names.
  const ERROR_KINDS = {
    authentication_error: 'the API key was not accepted',
    permission_error: 'the API key may not do this',
    not_found_error: 'not found (check the base URL and the model)',
    invalid_request_error: 'the request was refused',
    request_too_large: 'the request was too large',
    rate_limit_error: 'too many requests',
    api_error: 'the model API failed',
    overloaded_error: 'the model API is overloaded',
  };

  // What a reply that is no answer of the model failed with, as the native
  // side marks it (metadata "failure": {reason, status}), or null.
  function markedFailure(m) {
    const f = m.metadata.failure;
    if (!f || typeof f !== 'object' || typeof f.reason !== 'string') return null;
    return { reason: f.reason, status: typeof f.status === 'number' ? f.status : null };
  }

  // Words for the reasons of a marked failure whose reply text says nothing
  // itself.
  const FAILURE_WORDS = {
    not_json: 'is not a reply: it is not JSON',
    no_content: 'is not a reply: it has no content',
    empty_content: 'holds no reply: its content is empty',
    empty_body: 'is empty',
  };

  // The likely cause of a 404 from the model API.
  const NOT_FOUND_CAUSE = 'Likely cause: a base URL that already ends in /v1/messages. ' +
    'Requests go to the base URL followed by /v1/messages, so enter the base URL ' +
    'without that ending (for example https://api.example.com).';

  // What a reply that reports a failure says, in words: {summary, cause,
  // details} (cause: a likely cause or null; details: the raw text to fold
  // away, or null), or null for an answer. A failure is what the native
  // side marked as one, with the HTTP status it came with; a reply stored
  // without a mark (an older one) is judged by its text: the turn's own
  // error texts and an error body of the model API, which comes as the
  // reply verbatim.
  function failureOf(text, marked) {
    const failure = failureWords(text, marked);
    if (failure === null) return null;
    failure.cause = marked && marked.status === 404 ? NOT_FOUND_CAUSE : null;
    return failure;
  }

  function failureWords(text, marked) {
    const status = marked ? marked.status : null;
    const withStatus = status === null ? '' : ' (HTTP status ' + status + ')';
    if (marked && marked.reason === 'body_failed' && text.indexOf('Error: ') === 0) {
      return {
        summary: 'The answer of the model API' + withStatus + ' broke off: ' + text.slice(7),
        details: null,
      };
    }
    if (marked && marked.reason === 'turn_failed' && text.indexOf('Error: ') === 0) {
      return { summary: 'The turn failed: ' + text.slice(7), details: null };
    }
    const own = textFailure(text, status);
    if (own !== null || marked === null) return own;
    if (marked.reason === 'http_status' || !FAILURE_WORDS[marked.reason]) {
      return {
        summary: status === null
          ? 'The model API gave no answer.'
          : 'The model API answered with HTTP status ' + status + ' instead of a reply.',
        details: text,
      };
    }
    return {
      summary: 'The answer of the model API' + withStatus + ' ' + FAILURE_WORDS[marked.reason] + '.',
      details: text,
    };
  }

  // A failure told by the reply text alone (see failureOf); `status`: the
  // HTTP status it came with, or null.
  function textFailure(text, status) {
    const withStatus = status === null ? '' : ' (HTTP status ' + status + ')';
    if (text.indexOf('Error: ') === 0) {
      return { summary: 'The request to the model API failed: ' + text.slice(7), details: null };
    }
    if (text.indexOf('API config missing.') === 0) {
      return {
        summary: 'No model settings: enter the API key, base URL and model in the model settings.',
        details: text,
      };
    }
    const head = text.trim().slice(0, 200).toLowerCase();
    if (head.indexOf('<!doctype html') === 0 || head.indexOf('<html') === 0) {
      const title = /<title[^>]*>([^<]*)<\/title>/i.exec(text);
      return {
        summary: 'The model API answered with a web page' + withStatus + ' instead of a reply' +
          (title && title[1].trim() !== '' ? ': ' + title[1].trim() : '.'),
        details: text,
      };
    }
    if (text.trim().charAt(0) !== '{') return null;
    let body;
    try {
      body = JSON.parse(text);
    } catch (err) {
      return null;
    }
    if (!body || typeof body !== 'object' || !('error' in body) || 'content' in body) return null;
    const e = body.error;
    let kind = null;
    let message = null;
    let code = null;
    if (e && typeof e === 'object') {
      if (typeof e.type === 'string') kind = e.type;
      if (typeof e.message === 'string' && e.message.trim() !== '') message = e.message;
      if (typeof e.status === 'number') code = e.status;
      else if (typeof e.code === 'number') code = e.code;
    } else if (typeof e === 'string' && e.trim() !== '') {
      message = e;
    }
    if (code === null && typeof body.status === 'number') code = body.status;
    if (code === null) code = status;
    // An error body says the request failed, whatever its status; an
    // overloaded API says so first.
    const overloaded = kind === 'overloaded_error' || code === 529;
    const parts = [];
    if (code !== null) parts.push('status ' + code);
    if (kind !== null) {
      parts.push(ERROR_KINDS[kind] && !overloaded ? ERROR_KINDS[kind] + ' (' + kind + ')' : kind);
    }
    return {
      summary: (overloaded ? 'The model API is overloaded' : 'The request to the model API failed') +
        (parts.length > 0 ? ', ' + parts.join(', ') : '') +
        (message !== null ? ': ' + message : '.'),
      details: text,
    };
  }

  window.modelFailures = {
    // {summary, cause, details} for a reply text and its failure mark, or
    // null for an answer.
    of: failureOf,
    // The failure mark of a stored message, or null.
    marked: markedFailure,
  };
})();

// The one masking rule of every screen: which parts of a setting are
// secrets, how a screen shows them, and how a masked value a person leaves
// in a form goes back to the stored secret it stands for.
//
// A value is a secret when its name says so: one of the words key, token,
// secret, password, pass, pwd, auth, authorization, bearer, cookie,
// credential, signature, sig or pat (or a plural of one) ends the name, its
// words split at camelCase, snake_case and kebab-case ("apiKey",
// "GITHUB_PAT", "X-Amz-Signature"); a name written as one word may end in
// one ("PGPASSWORD", "GHTOKEN", "DBPASS"). A name whose last word only
// qualifies something else is no secret's ("keyName", "tokenLimit", "--token-file"),
// nor is a key that is not hidden ("publicKey", "sortKey"). The name may be
// a JSON key (every value under it, of any type, is masked), a flag
// ("--token X", "--token=X", "--api-key X" in one text), a header line
// ("Authorization: Bearer X", also after "-H" or "--header", joined to it
// by "=", by a space or by nothing), a "NAME=value" word of a text, or a
// parameter of an address (query and fragment; "code" there too). An
// address also hides its password and a user name that is a token; the
// value of "-u" or "--user" ("user:password") its password, and what a
// database client has joined to "-p" ("mysql -uroot -pX") too. A header's
// name and its value may stand in items of their own ("-H",
// "Authorization:", "Bearer", "X"). A JSON text
// inside a value is read as JSON: its keys name secrets as an object's
// do. Every value of an "env" or "headers" object is a secret.
(function () {
  'use strict';

  // A secret as a screen shows it: at most its last four characters, and
  // nothing of a secret of eight characters or fewer. Empty for no secret.
  function maskSecret(secret) {
    const text = typeof secret === 'string' ? secret : typeof secret === 'number' ? String(secret) : '';
    if (!text) return '';
    return text.length > 8 ? '••••' + text.slice(-4) : '••••••••';
  }

  // The mask's dot run: a text holding it holds a masked value (or what is
  // left of one). In a secret's place, one dot is enough: a secret is never
  // typed with the mask's dot in it.
  const DOTS = /\u2022\u2022/;
  const DOT = /\u2022/;
  // A masked value whole, as maskSecret writes it.
  const WHOLE = /^\u2022{4}[\s\S]{4}$/;

  function hasMask(text) {
    return typeof text === 'string' && DOTS.test(text);
  }

  function hasDot(text) {
    return typeof text === 'string' && DOT.test(text);
  }

  const SECRET_WORDS = ['key', 'apikey', 'token', 'secret', 'password', 'passwd', 'passphrase', 'pass', 'pwd',
    'auth', 'authorization', 'bearer', 'cookie', 'credential', 'signature', 'sig', 'pat'];
  // Words before "key" that make it a key that is not hidden.
  const PLAIN_KEYS = ['public', 'sort', 'primary', 'foreign', 'partition', 'hot', 'shortcut', 'lookup', 'index',
    'cache', 'group', 'unique', 'row', 'routing', 'idempotency', 'range', 'hash', 'object', 'column'];

  // The words of a name: camelCase, snake_case, kebab-case and dotted names.
  function nameWords(name) {
    return String(name).replace(/([a-z0-9])([A-Z])/g, '$1 $2').replace(/([A-Z]+)([A-Z][a-z])/g, '$1 $2')
      .toLowerCase().split(/[^a-z0-9]+/).filter(Boolean);
  }

  // Secret words that also end a name written as one word ("PGPASSWORD",
  // "MYSQLPWD", "AUTHTOKEN"). "key" and "pass" end too many other words
  // ("monkey", "hotkey", "bypass", "compass") to count there; "pass" does in
  // a name of capitals, as environment variables are named ("PGPASS").
  const GLUED_WORDS = ['password', 'passwd', 'passphrase', 'pwd', 'token', 'secret', 'apikey', 'secretkey',
    'privatekey'];

  // The secret word a word is or ends in ('' for none); `capitals`: the name
  // is written in capitals only.
  function secretWord(word, capitals) {
    const forms = word.length > 3 && /s$/.test(word) ? [word, word.slice(0, -1)] : [word];
    for (let i = 0; i < forms.length; i++) {
      if (SECRET_WORDS.indexOf(forms[i]) >= 0) return forms[i];
    }
    for (let i = 0; i < forms.length; i++) {
      const form = forms[i];
      const glued = GLUED_WORDS.concat(capitals ? ['pass'] : []).find(function (end) {
        return form.length > end.length && form.slice(-end.length) === end;
      });
      if (glued) return glued;
    }
    return '';
  }

  // Whether a name says that its value is a secret (see the top).
  function secretName(name) {
    const words = nameWords(name);
    const capitals = !/[a-z]/.test(String(name));
    const last = words.length ? secretWord(words[words.length - 1], capitals) : '';
    if (!last) return false;
    return !(/key$/.test(last) && words.length > 1 && PLAIN_KEYS.indexOf(words[words.length - 2]) >= 0);
  }

  // Whether a key makes the texts under it secrets: a secret's name, or an
  // "env" or "headers" object.
  function secretKey(key) {
    return secretName(key) || /^(env|headers)$/i.test(key);
  }

  // A command-line flag whose name says that the value after it is a secret
  // ("--api-key", "--token", "--pass").
  function secretFlag(text) {
    const m = typeof text === 'string' ? /^--?([A-Za-z][\w.-]*)$/.exec(text) : null;
    return !!m && secretName(m[1]);
  }

  // A flag whose value is "user:password" (curl's).
  function userFlag(text) {
    return text === '-u' || text === '--user';
  }

  function isFlag(text) {
    return typeof text === 'string' && /^--?[A-Za-z]/.test(text);
  }

  // A database client that takes its password joined to "-p" ("mysql
  // -uroot -pX appdb"; apart, "-p" asks for it and the word after is the
  // database). Elsewhere "-p" is a port or a switch, and stays shown.
  const PASSWORD_CLIENTS = /^(?:mysql\w*|mariadb(?:-\w+)?|mycli)$/;

  function passwordClient(word) {
    if (typeof word !== 'string') return false;
    const bare = word.replace(/^["']+|["']+$/g, '');
    return PASSWORD_CLIENTS.test(bare.slice(bare.lastIndexOf('/') + 1));
  }

  // Whether the command of a server (its "command" text, a program perhaps
  // with arguments) is such a client.
  function clientCommand(command) {
    return typeof command === 'string' && passwordClient(command.trim().split(/\s+/)[0]);
  }

  // "-pX" of such a client: its password.
  const JOINED_PASSWORD = /^(-p)(\S[\s\S]*)$/;

  // A word that ends a command of a shell line ("&&", "|", "x;").
  function endsCommand(word) {
    return /(?:^|[^\\])(?:&&|\|\|?|;|&)$/.test(word);
  }

  // Whether the item at `index` of a list is the value of a secret flag
  // just before it (and not a flag itself).
  function secretAfter(list, index) {
    return index > 0 && secretFlag(list[index - 1]) && typeof list[index] === 'string' && !isFlag(list[index]);
  }

  // An authorization scheme, which stays shown before its secret.
  const SCHEME = /^(?:Bearer|Basic|Token|Digest|Bot|OAuth|Negotiate)$/i;

  // An item that names a secret header without its value ('name':
  // "Authorization:", also "-HAuthorization:") or with only its scheme
  // ('scheme': "Authorization: Bearer"); false for any other.
  function headerOnly(text) {
    const m = typeof text === 'string'
      ? /^(?:-H|--header=)?[ \t]*([A-Za-z][\w.-]*)[ \t]*:[ \t]*(\S*)[ \t]*$/.exec(text) : null;
    if (!m || !secretName(m[1])) return false;
    return m[2] === '' ? 'name' : SCHEME.test(m[2]) ? 'scheme' : false;
  }

  // Whether the item at `index` of a list is the value of a secret header
  // named in the items before it: after its name ("Authorization:", an
  // authorization scheme there staying shown), its name and scheme, or its
  // line with only a scheme.
  function headerAfter(list, index) {
    if (typeof list[index] !== 'string' || isFlag(list[index])) return false;
    const before = index > 0 ? headerOnly(list[index - 1]) : false;
    if (before === 'scheme') return true;
    if (before === 'name') return !SCHEME.test(list[index]);
    return index > 1 && headerOnly(list[index - 2]) === 'name' && typeof list[index - 1] === 'string' &&
      SCHEME.test(list[index - 1]);
  }

  // Whether the item at `index` of a list is a secret by the items before
  // it: a secret flag's value or a secret header's.
  function listSecret(list, index) {
    return secretAfter(list, index) || headerAfter(list, index);
  }

  // Whether an item at `index` of a list is an argument of a database
  // client: one named before it in the list, or `client`, the list's own.
  function clientAt(list, index, client) {
    return !!client || list.slice(0, index).some(passwordClient);
  }

  // Whether the item at `index` of a list is the "user:password" of a user
  // flag just before it.
  function userAfter(list, index) {
    return index > 0 && userFlag(list[index - 1]) && typeof list[index] === 'string' && !isFlag(list[index]);
  }

  function piece(text, secret) {
    return { text: text, secret: secret };
  }

  // A secret value: an authorization scheme before it ("Bearer X") and the
  // quotes around it stay as they are.
  function valuePieces(text) {
    const quoted = /^(["'])([\s\S]+)\1$/.exec(text);
    if (quoted) return [piece(quoted[1], false)].concat(valuePieces(quoted[2]), [piece(quoted[1], false)]);
    const scheme = /^((?:Bearer|Basic|Token|Digest|Bot|OAuth|Negotiate)[ \t]+)(\S[\s\S]*)$/i.exec(text);
    return scheme ? [piece(scheme[1], false), piece(scheme[2], true)] : [piece(text, true)];
  }

  // "user:password": the password (quotes around the whole stay).
  function userPieces(text) {
    const quoted = /^(["'])([\s\S]+)\1$/.exec(text);
    if (quoted) return [piece(quoted[1], false)].concat(userPieces(quoted[2]), [piece(quoted[1], false)]);
    const colon = text.indexOf(':');
    if (colon < 0 || colon === text.length - 1) return [piece(text, false)];
    return [piece(text.slice(0, colon + 1), false), piece(text.slice(colon + 1), true)];
  }

  function paramName(text) {
    try {
      return decodeURIComponent(text.replace(/\+/g, ' '));
    } catch (e) {
      return text;
    }
  }

  // "a=1&token=X": the values of parameters named like a secret.
  function paramPieces(text) {
    const out = [];
    text.split('&').forEach(function (param, i) {
      if (i) out.push(piece('&', false));
      const eq = param.indexOf('=');
      const name = eq > 0 ? paramName(param.slice(0, eq)) : '';
      if (eq > 0 && eq < param.length - 1 && (secretName(name) || /^code$/i.test(name))) {
        out.push(piece(param.slice(0, eq + 1), false), piece(param.slice(eq + 1), true));
      } else {
        out.push(piece(param, false));
      }
    });
    return out;
  }

  // A user name that is a token rather than a person's or a service's name
  // (or that a screen has masked already).
  function tokenUser(user) {
    return hasMask(user) || user.length >= 20 || (user.length >= 12 && /\d/.test(user) && /[A-Za-z]/.test(user));
  }

  // The pieces of one address: its password (which may hold "@"), a user
  // name that is a token, and the secret parameters of its query and
  // fragment.
  function urlPieces(url) {
    const m = /^([a-z][a-z0-9+.-]*:\/\/)([^\/?#]*)([\s\S]*)$/i.exec(url);
    if (!m) return [piece(url, false)];
    const out = [piece(m[1], false)];
    const authority = m[2];
    const at = authority.lastIndexOf('@');
    if (at > 0) {
      const user = authority.slice(0, at);
      const colon = user.indexOf(':');
      if (colon >= 0 && colon < user.length - 1) {
        out.push(piece(user.slice(0, colon + 1), false), piece(user.slice(colon + 1), true));
      } else {
        out.push(piece(user, colon < 0 && tokenUser(user)));
      }
      out.push(piece(authority.slice(at), false));
    } else {
      out.push(piece(authority, false));
    }
    const rest = m[3];
    const hash = rest.indexOf('#');
    const beforeHash = hash < 0 ? rest : rest.slice(0, hash);
    const q = beforeHash.indexOf('?');
    if (q < 0) {
      out.push(piece(beforeHash, false));
    } else {
      out.push(piece(beforeHash.slice(0, q + 1), false));
      Array.prototype.push.apply(out, paramPieces(beforeHash.slice(q + 1)));
    }
    if (hash >= 0) {
      const fragment = rest.slice(hash + 1);
      out.push(piece('#', false));
      Array.prototype.push.apply(out, fragment.indexOf('=') > 0 ? paramPieces(fragment) : [piece(fragment, false)]);
    }
    return out;
  }

  const URLS = /[a-z][a-z0-9+.-]*:\/\/[^\s"'<>]+/gi;
  const WORDS = /(?:[^\s"']+|"[^"]*"|'[^']*')+/g;

  // One word of a text: a quoted text, a header or user flag with its
  // value joined to it ("--header=...", "-H'...'", "--user=u:p", "-uu:p"),
  // "--name=X" or "NAME=X", or a word with addresses in it.
  function wordPieces(word) {
    const quoted = /^(["'])([\s\S]*)\1$/.exec(word);
    if (quoted && quoted[2]) {
      return [piece(quoted[1], false)].concat(textPieces(quoted[2], false), [piece(quoted[1], false)]);
    }
    const header = /^(--header=|-H)([\s\S]+)$/.exec(word);
    if (header) return [piece(header[1], false)].concat(textPieces(header[2], false));
    const user = /^(--user=|-u)([\s\S]+)$/.exec(word);
    if (user) return [piece(user[1], false)].concat(userPieces(user[2]));
    const named = /^(-{0,2}([A-Za-z_][\w.-]*)=)([\s\S]+)$/.exec(word);
    if (named) {
      return [piece(named[1], false)].concat(secretName(named[2]) ? valuePieces(named[3]) : textPieces(named[3], false));
    }
    const out = [];
    let last = 0;
    word.replace(URLS, function (url, offset) {
      if (offset > last) out.push(piece(word.slice(last, offset), false));
      Array.prototype.push.apply(out, urlPieces(url));
      last = offset + url.length;
      return url;
    });
    if (last < word.length) out.push(piece(word.slice(last), false));
    return out;
  }

  const HEADER = /^(\s*([A-Za-z][\w.-]*)[ \t]*:[ \t]*)(\S[\s\S]*)$/;

  // Whether a text is a header line whose name says secret.
  function secretHeader(text) {
    const header = HEADER.exec(text);
    return !!header && secretName(header[2]) && !/^\/\//.test(header[3]);
  }

  // One line of a text: a header line whose name says secret (also after a
  // header flag: "-H NAME: X", "--header=NAME: X", "-HNAME: X"), or words,
  // the one after a secret flag being a secret, the one after a user flag a
  // "user:password", and "-pX" after a database client ("mysql -pX") a
  // password. `client`: the line's words are a database client's from the
  // start (its arguments).
  function linePieces(line, client) {
    const header = HEADER.exec(line);
    if (header && secretHeader(line)) {
      // Only a scheme ("Authorization: Bearer"): the secret is elsewhere.
      if (SCHEME.test(header[3].trim())) return [piece(line, false)];
      return [piece(header[1], false)].concat(valuePieces(header[3]));
    }
    const flagged = /^(\s*(?:--header(?:=|[ \t]+)|-H[ \t]*))(\S[\s\S]*)$/.exec(line);
    if (flagged && secretHeader(flagged[2])) return [piece(flagged[1], false)].concat(linePieces(flagged[2]));
    const out = [];
    let last = 0;
    let byClient = !!client;
    // What the word before says of this one: 'secret', 'user', 'header'
    // (a header flag: a secret header's name may follow, unquoted), 'name'
    // (a secret header's name, also without a header flag before it: its
    // value, or a scheme, follows) or 'scheme'.
    let after = false;
    line.replace(WORDS, function (word, offset) {
      if (offset > last) out.push(piece(line.slice(last, offset), false));
      last = offset + word.length;
      const clientWord = byClient;
      byClient = endsCommand(word) ? false : byClient || passwordClient(word);
      // A secret header's name, or its name and scheme, quoted or not: its
      // value comes in the words after it.
      const only = headerOnly(word.replace(/^(-H|--header=)?(["'])([\s\S]*)\2$/, '$1$3'));
      if (only) {
        after = only;
        out.push(piece(word, false));
        return word;
      }
      if (after === 'name' && SCHEME.test(word)) {
        after = 'scheme';
        out.push(piece(word, false));
        return word;
      }
      if (after && after !== 'header' && !isFlag(word)) {
        Array.prototype.push.apply(out, after === 'user' ? userPieces(word) : valuePieces(word));
        after = false;
        return word;
      }
      const joined = clientWord ? JOINED_PASSWORD.exec(word) : null;
      if (joined) {
        after = false;
        Array.prototype.push.apply(out, [piece(joined[1], false)].concat(valuePieces(joined[2])));
        return word;
      }
      after = secretFlag(word) ? 'secret' : userFlag(word) ? 'user' : /^(-H|--header)$/.test(word) ? 'header' : false;
      Array.prototype.push.apply(out, after && after !== 'header' ? [piece(word, false)] : wordPieces(word));
      return word;
    });
    if (last < line.length) out.push(piece(line.slice(last), false));
    return out;
  }

  // A text cut into pieces, the secret ones marked; the pieces joined are
  // the text. `secret`: the text sits where secrets are (under a secret's
  // name, after a secret flag), 'user' where a "user:password" is, or
  // 'client' among a database client's arguments.
  function textPieces(text, secret) {
    if (!text) return [];
    if (secret === 'user') return userPieces(text);
    if (secret === true) return valuePieces(text);
    const json = jsonPieces(text);
    if (json) return json;
    const out = [];
    text.split(/(\r?\n)/).forEach(function (line, i) {
      if (i % 2) out.push(piece(line, false));
      else if (line) Array.prototype.push.apply(out, linePieces(line, secret === 'client'));
    });
    return out;
  }

  // A JSON text (an object or a list: a whole argument, a flag's value)
  // cut into pieces as maskSecrets masks the value it holds, its keys naming
  // secrets as an object's keys do. It is read leniently, so that the text
  // as a screen masked it (a number under a secret's name shown as its
  // mask) is cut the same way. Null for a text that is not one.
  const JSON_TOKENS = /\s+|"(?:[^"\\]|\\[\s\S])*"|[{}[\],:]|[^\s{}[\],:"]+/g;
  const JSON_PUNCTUATION = /^[{}[\],:]$/;

  function jsonPieces(text) {
    if (!/^\s*[[{]/.test(text) || !/[\]}]\s*$/.test(text)) return null;
    const tokens = [];
    const tokenizer = new RegExp(JSON_TOKENS.source, 'g');
    let end = 0;
    for (let m = tokenizer.exec(text); m; m = tokenizer.exec(text)) {
      if (m.index !== end) return null;
      tokens.push(m[0]);
      end += m[0].length;
    }
    if (end !== text.length) return null;
    const out = [];
    let i = 0;

    function take() {
      out.push(piece(tokens[i++], false));
    }
    function space() {
      while (i < tokens.length && /^\s/.test(tokens[i])) take();
    }
    function isString(token) {
      return typeof token === 'string' && token[0] === '"';
    }
    // The "command" of the object that opens at token `from`, if it is a
    // text: its members are read in order, the command perhaps last.
    function commandOf(from) {
      let depth = 0;
      for (let k = from; k < tokens.length; k++) {
        const t = tokens[k];
        if (t === '{' || t === '[') depth += 1;
        else if (t === '}' || t === ']') depth -= 1;
        if (depth === 0) return null;
        if (depth !== 1 || !isString(t) || decoded(t) !== 'command') continue;
        let j = k + 1;
        while (j < tokens.length && /^\s/.test(tokens[j])) j++;
        if (tokens[j] !== ':') continue;
        j++;
        while (j < tokens.length && /^\s/.test(tokens[j])) j++;
        if (isString(tokens[j])) return decoded(tokens[j]);
      }
      return null;
    }
    function decoded(token) {
      try {
        return JSON.parse(token);
      } catch (e) {
        return token.slice(1, -1);
      }
    }
    // A string's pieces, cut in its decoded text and written back escaped
    // as they were (raw when it was escaped some other way).
    function stringPieces(token, secret) {
      const value = decoded(token);
      const parts = JSON.stringify(value) === token
        ? textPieces(value, secret).map(function (p) { return piece(JSON.stringify(p.text).slice(1, -1), p.secret); })
        : textPieces(token.slice(1, -1), secret);
      return [piece('"', false)].concat(parts, [piece('"', false)]);
    }
    function members(at) {
      const client = clientCommand(commandOf(i));
      take();
      space();
      if (tokens[i] === '}') {
        take();
        return true;
      }
      for (;;) {
        space();
        const key = tokens[i];
        if (!isString(key)) return false;
        take();
        space();
        if (tokens[i] !== ':') return false;
        take();
        if (!value(underKey(at, decoded(key), client))) return false;
        space();
        if (tokens[i] === '}') {
          take();
          return true;
        }
        if (tokens[i] !== ',') return false;
        take();
      }
    }
    function items(at) {
      take();
      space();
      if (tokens[i] === ']') {
        take();
        return true;
      }
      const list = [];
      for (;;) {
        space();
        list.push(isString(tokens[i]) ? decoded(tokens[i]) : null);
        if (!value(inList(at, list, list.length - 1))) return false;
        space();
        if (tokens[i] === ']') {
          take();
          return true;
        }
        if (tokens[i] !== ',') return false;
        take();
      }
    }
    function value(at) {
      space();
      const token = tokens[i];
      if (token === undefined) return false;
      if (token === '{') return members(at);
      if (token === '[') return items(at);
      if (JSON_PUNCTUATION.test(token)) return false;
      if (isString(token)) {
        Array.prototype.push.apply(out, stringPieces(token, kindOf(at)));
      } else {
        out.push(piece(token, at.named && !/^(true|false|null)$/.test(token)));
      }
      i++;
      return true;
    }

    if (!value(place(false, false))) return null;
    space();
    return i === tokens.length ? out : null;
  }

  // A text as a screen shows it, `secret` when it sits where secrets are.
  function maskText(text, secret) {
    return textPieces(text, secret).map(function (p) {
      return p.secret ? maskSecret(p.text) : p.text;
    }).join('');
  }

  // Where a value sits: `secret` (texts are secrets), `named` (under a
  // secret's name: numbers are secrets too), `user` (a text is a
  // "user:password") and `client` (among a database client's arguments).
  function place(secret, named, user, client) {
    return { secret: !!secret, named: !!named, user: !secret && !!user, client: !!client };
  }

  // How textPieces reads a text at `at`.
  function kindOf(at) {
    return at.secret ? true : at.user ? 'user' : at.client ? 'client' : false;
  }

  function inList(at, list, i) {
    return place(at.secret || listSecret(list, i), at.named, userAfter(list, i), clientAt(list, i, at.client));
  }

  // A value under `key` of an object; `client`: the object's command is a
  // database client's.
  function underKey(at, key, client) {
    return place(at.secret || secretKey(key), at.named || secretName(key), false, client);
  }

  function isObject(v) {
    return v !== null && typeof v === 'object' && !Array.isArray(v);
  }

  // Whether an object is a server whose command is a database client.
  function clientObject(value) {
    return isObject(value) && clientCommand(value.command);
  }

  // One value as a screen shows it; undefined for a list or an object.
  function maskOne(value, at) {
    if (typeof value === 'string') return maskText(value, kindOf(at));
    if (typeof value === 'number' && at.named) return maskSecret(value);
    if (value === null || typeof value !== 'object') return value;
    return undefined;
  }

  // A copy of a JSON value with every secret in it masked: the values of
  // any type under a secret's name, the texts of an "env" or "headers"
  // object, the value after a secret flag in a list ("--token", "X"), and
  // the secret parts of texts (see textPieces).
  function maskSecrets(value, secret) {
    return maskAt(value, place(secret, secret));
  }

  function maskAt(value, at) {
    const one = maskOne(value, at);
    if (one !== undefined) return one;
    if (Array.isArray(value)) {
      return value.map(function (v, i) { return maskAt(v, inList(at, value, i)); });
    }
    const out = {};
    const client = clientObject(value);
    Object.keys(value).forEach(function (key) { out[key] = maskAt(value[key], underKey(at, key, client)); });
    return out;
  }

  // Every secret in a JSON value, by the rule of maskSecrets.
  function secretPieces(value, at) {
    if (typeof value === 'string') {
      return textPieces(value, kindOf(at)).filter(function (p) { return p.secret; }).map(function (p) { return p.text; });
    }
    if (typeof value === 'number') return at.named ? [String(value)] : [];
    let out = [];
    if (Array.isArray(value)) {
      value.forEach(function (v, i) { out = out.concat(secretPieces(v, inList(at, value, i))); });
    } else if (value !== null && typeof value === 'object') {
      const client = clientObject(value);
      Object.keys(value).forEach(function (key) {
        out = out.concat(secretPieces(value[key], underKey(at, key, client)));
      });
    }
    return out;
  }

  function holdsMask(value) {
    if (typeof value === 'string') return hasMask(value);
    if (value === null || typeof value !== 'object') return false;
    return Object.keys(value).some(function (key) { return holdsMask(value[key]); });
  }

  function own(obj, key) {
    return Object.prototype.hasOwnProperty.call(obj, key);
  }

  // The value of a form as edited, with each masked value put back to the
  // stored secret it stands for, or why that cannot be done; a masked value
  // is never stored. `stored` is the record as it is now (read just before
  // the save). A value left as it was shown is the stored one; a key
  // renamed (the only one of its object that went) carries its stored
  // value. Any other text holding the mask's dot run is kept only where
  // every masked value in it stands whole, as the masker wrote it, in the
  // place of a secret, and stands for exactly one stored secret: first
  // among the secrets at its place (for a list, anywhere in the stored
  // list), then anywhere in the stored record. A masked value cut short,
  // typed into, standing where no secret goes, matching no stored secret or
  // secrets that differ is refused, and so is a stored value that is itself
  // masked. Answers {value} or {error, name, path}; `words`, when given,
  // names a key in the error as a screen shows it.
  function unmaskSecrets(edited, stored, words) {
    const everywhere = secretPieces(stored, place(false, false));
    let refused = null;

    function matches(pool, mask) {
      const found = [];
      pool.forEach(function (secret) {
        if (maskSecret(secret) === mask && found.indexOf(secret) < 0) found.push(secret);
      });
      return found;
    }

    // A masked value stands whole in a secret's place; there, any dot of
    // the mask's is one too many (a mask cut down to "•7781").
    function tie(text, at, pool, path) {
      let why = '';
      const out = textPieces(text, kindOf(at)).map(function (p) {
        if (p.secret ? !hasDot(p.text) : !hasMask(p.text)) return p.text;
        if (!p.secret || !WHOLE.test(p.text)) {
          why = why || '"' + p.text + '" is not a masked value as it was shown (cut short, typed into, or ' +
            'where no secret goes)';
          return p.text;
        }
        let found = matches(pool, p.text);
        if (!found.length) found = matches(everywhere, p.text);
        if (found.length === 1 && !hasMask(found[0])) return found[0];
        why = why || (found.length > 1 ? '"' + p.text + '" matches more than one stored secret'
          : found.length ? 'the stored value is only a masked value'
            : '"' + p.text + '" is only a masked value and matches no stored secret');
        return p.text;
      }).join('');
      if (why && !refused) refused = { path: path, why: why };
      return out;
    }

    function walk(value, twin, at, path, pool) {
      if (typeof value === 'string') {
        if (!hasDot(value)) return value;
        if (twin !== undefined && !holdsMask(twin) && maskOne(twin, at) === value) return twin;
        return tie(value, at, pool, path);
      }
      if (Array.isArray(value)) {
        const twins = Array.isArray(twin) ? twin : [];
        const listed = secretPieces(twins, at);
        return value.map(function (v, i) {
          // The name a refusal gives: the flag a listed value follows.
          const flag = /^(--?[A-Za-z][\w.-]*)(=|$)/.exec(typeof v === 'string' ? v : '');
          const name = i > 0 && (secretFlag(value[i - 1]) || userFlag(value[i - 1])) ? value[i - 1]
            : flag && flag[2] ? flag[1] : null;
          const after = listSecret(value, i) || (twins[i] !== undefined && listSecret(twins, i));
          const user = userAfter(value, i) || (twins[i] !== undefined && userAfter(twins, i));
          const client = clientAt(value, i, at.client) || (twins[i] !== undefined && clientAt(twins, i, false));
          return walk(v, twins[i], place(at.secret || after, at.named, user, client),
            name ? path.concat([name]) : path, listed);
        });
      }
      if (value === null || typeof value !== 'object') return value;
      const twins = twin !== null && typeof twin === 'object' && !Array.isArray(twin) ? twin : {};
      const gone = Object.keys(twins).filter(function (key) { return !own(value, key); });
      const client = clientObject(value) || clientObject(twins);
      const out = {};
      Object.keys(value).forEach(function (key) {
        const from = own(twins, key) ? key : gone.length === 1 ? gone[0] : null;
        const t = from === null ? undefined : twins[from];
        const inner = underKey(at, from === null ? key : from, client);
        out[key] = walk(value[key], t, inner, path.concat([key]), secretPieces(t, inner));
      });
      return out;
    }

    const value = walk(edited, stored, place(false, false), [], everywhere);
    if (!refused) return { value: value };
    const name = refused.path.length ? refused.path[refused.path.length - 1] : 'the secret';
    return {
      error: 'Enter the value of ' + (words ? words(name) : name) + ' again: ' + refused.why +
        ', so it cannot be kept.',
      name: name,
      path: refused.path,
    };
  }

  function same(a, b) {
    return JSON.stringify(a) === JSON.stringify(b);
  }

  // Whether a value under `key` is as a form showed the stored `value`:
  // the value itself, or its masked form.
  function asShown(key, edited, value) {
    return same(edited, value) || same(edited, maskSecrets({ [key]: value })[key]);
  }

  // unmaskSecrets against the record as it is now (`current`, read just
  // before the save) of a form filled from `shown`: a key left as it was
  // shown takes the current value, so only what the person changed is tied,
  // and only to a secret that is stored now.
  function unmaskCurrent(edited, shown, current, words) {
    if (current === undefined) return unmaskSecrets(edited, shown, words);
    if (!isObject(edited) || !isObject(shown) || !isObject(current)) return unmaskSecrets(edited, current, words);
    const left = {};
    Object.keys(edited).forEach(function (key) {
      const untouched = own(shown, key) && own(current, key) && asShown(key, edited[key], shown[key]);
      left[key] = untouched ? current[key] : edited[key];
    });
    return unmaskSecrets(left, current, words);
  }

  // Why a text cannot be stored where no secret is kept (`name` says
  // where, as a screen shows it): it holds a masked value, which stands for
  // nothing there. '' when it holds none.
  function noSecretHere(text, name) {
    return hasMask(text) ? 'Enter ' + name + ' again: it holds a masked value (••), which stands for no ' +
      'stored secret here, so it cannot be kept.' : '';
  }

  window.secrets = {
    noSecretHere: noSecretHere,
    asShown: asShown,
    unmaskCurrent: unmaskCurrent,
    maskSecret: maskSecret,
    maskText: maskText,
    maskSecrets: maskSecrets,
    unmaskSecrets: unmaskSecrets,
    secretName: secretName,
    hasMask: hasMask,
  };
})();

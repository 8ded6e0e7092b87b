# bash completion for vellumix: its flags, the values some of them take, and
# image files by the extensions the program reads. Plain bash (4 or later):
# it needs none of the bash-completion package's helpers.

# The extensions vellumix reads images by (the first file of a split DAA or
# GI image carries one of them too). Matched without regard to case.
_vellumix_extensions=(b5i bin c2d ccd cdi chd cso cue daa dax dmg ecm gbi gi img iso isz mdf mds nrg pdi raw
  toast toc uif zso)

_vellumix_flags=(--cso --zso --smallest --level -0 -1 -2 -3 -4 -5 -6 -7 -8 -9 -T --threads -f --force --keep-partial --no
  --yes -q --quiet -v --verbose -t --test -l --info --json -o --output -c --stdout -C --output-dir -k --keep-going
  --format --password --password-file -h --help -V --version)

# The word being completed as the program will see it: backslash escapes
# and quotes removed, so compgen matches it against the real names. (A
# leading ~ stays: compgen expands it itself.)
_vellumix_dequote() {
  local word=$1 out="" quote="" c i
  for ((i = 0; i < ${#word}; i++)); do
    c=${word:i:1}
    if [[ $quote == "'" ]]; then
      if [[ $c == "'" ]]; then quote=""; else out+=$c; fi
    elif [[ $c == '\' ]]; then
      ((i++))
      out+=${word:i:1}
    elif [[ -n $quote && $c == '"' ]]; then
      quote=""
    elif [[ -z $quote && ($c == "'" || $c == '"') ]]; then
      quote=$c
    else
      out+=$c
    fi
  done
  printf '%s' "$out"
}

# Adds the words of list that start with cur to COMPREPLY.
_vellumix_words() {
  local cur=$1 word
  shift
  for word in "$@"; do
    [[ $word == "$cur"* ]] && COMPREPLY+=("$word")
  done
}

# Adds the folders (to walk into) and the files with an image extension
# whose names start with cur.
_vellumix_images() {
  local cur=$1 name lower ext
  local -a names
  mapfile -t names < <(compgen -d -- "$cur")
  COMPREPLY+=("${names[@]}")
  mapfile -t names < <(compgen -f -- "$cur")
  for name in "${names[@]}"; do
    [[ -d $name ]] && continue
    lower=${name,,}
    for ext in "${_vellumix_extensions[@]}"; do
      if [[ $lower == *".$ext" ]]; then
        COMPREPLY+=("$name")
        break
      fi
    done
  done
}

_vellumix() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()

  # "--level=3": bash splits the word at '=' (it is in COMP_WORDBREAKS).
  if [[ $cur == "=" && $prev == --* ]]; then
    cur=""
  elif [[ $prev == "=" ]] && ((COMP_CWORD > 1)); then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  fi

  case $prev in
    --level)
      # In numeric order, as offered: bash would sort them as text (0 1 10 ...).
      compopt -o nosort 2>/dev/null
      _vellumix_words "$cur" 0 1 2 3 4 5 6 7 8 9 10 11 12
      return 0
      ;;
    -T | --threads)
      _vellumix_words "$cur" 0 1 2 4 8 $(nproc 2>/dev/null)
      return 0
      ;;
    --format)
      _vellumix_words "${cur,,}" "${_vellumix_extensions[@]}"
      return 0
      ;;
    --password)
      COMPREPLY=()  # nothing to offer, and no file names either
      return 0
      ;;
    -o | --output | --password-file)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$(_vellumix_dequote "$cur")")
      return 0
      ;;
    -C | --output-dir)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$(_vellumix_dequote "$cur")")
      return 0
      ;;
  esac

  if [[ $cur == -* ]]; then
    _vellumix_words "$cur" "${_vellumix_flags[@]}"
    return 0
  fi
  compopt -o filenames 2>/dev/null
  _vellumix_images "$(_vellumix_dequote "$cur")"
  return 0
}

complete -F _vellumix vellumix
